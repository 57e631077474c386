#!/usr/bin/env bash
# The page of `cedd-search serve` in a real browser: Debian's Chromium, headless, driven through
# Debian's chromedriver by Selenium from Debian's own interpreter. Builds the programs when
# needed; the collection, the index, the saved plan and the screenshots are left in build/browser.
#   scripts/browser-test.sh [PYTEST ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" browser
"$root/scripts/build.sh" program
export CEDD_SEARCH_PROGRAM=$root/build/cedd-search CEDD_BROWSER_DIR=$root/build/browser
export PYTHONDONTWRITEBYTECODE=1
# Chromium keeps its profile and crash reports in a fresh home of its own, removed afterwards.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home /usr/bin/python3 -m pytest -q -p no:cacheprovider --rootdir="$root/tests/browser" \
  "$root/tests/browser" "$@"
