#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet, in the build's own Wine prefix
# (build-windows/wine unless WINEPREFIX is set). Exit status as Wine reports it (255 for -1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine}"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer prompts on the first start, and no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
wine=wine64
command -v wine64 >/dev/null 2>&1 || wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # The first start makes the prefix (some seconds, and noisy without 32-bit Wine): once, under
  # a lock, so that tests started together do not make it twice.
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1 || true
  ) 9>"$WINEPREFIX/.init-lock"
fi
exec "$wine" "$@"
