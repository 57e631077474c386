#!/usr/bin/env bash
# Installs from Debian's archive whatever the build and the tests need and the machine lacks.
set -euo pipefail
# clang and its runtime for the reader's fuzz target.
needed=(cmake make g++ libgtest-dev clang libclang-rt-14-dev)
missing=()
for p in "${needed[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
