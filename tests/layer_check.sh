#!/usr/bin/env bash
# Fails when a source file under SRC directly includes a header of a folder above its own: each
# folder may include its own and those of lower layers only, and nothing above the engine
# includes device/ or kernels/ (the engine's door, engine/engine.h, stands for them), and no
# file outside platform/ includes an operating system's own header (POSIX or Windows): the
# platform layer stands for them. Other system and library headers (<...>) are not counted.
#   tests/layer_check.sh SRC
set -euo pipefail
src=${1:?usage: layer_check.sh SRC}
# Lowest first; folders of one layer know nothing of each other.
declare -A layer=(
  [platform]=0 [kernels]=1 [device]=2 [engine]=3 [image]=4 [console]=4
  [collection]=5 [search]=6 [actions]=7 [driver]=7 [server]=7 [python]=7 [serve]=8 [main]=9)
engine=${layer[engine]}
status=0
cd "$src"
for dir in */; do
  dir=${dir%/}
  if [ -z "${layer[$dir]+set}" ]; then
    echo "src/$dir: a folder without a layer: add it to tests/layer_check.sh"
    status=1
  fi
done
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"${rest#*:}")
  own=${file%%/*}
  target=${header%%/*}
  # A name without a project folder is beside the file: its own folder.
  [ "$header" = "$target" ] || [ -z "${layer[$target]+set}" ] && target=$own
  [ -n "${layer[$own]+set}" ] || continue
  [ "$target" = "$own" ] && continue
  if [ "${layer[$target]}" -ge "${layer[$own]}" ]; then
    echo "src/$file:$line: $own includes $header, of a layer that is not below its own"
    status=1
  elif [ "${layer[$own]}" -gt "$engine" ] && { [ "$target" = device ] || [ "$target" = kernels ]; }; then
    echo "src/$file:$line: $own includes $header: above the engine only engine/ headers reach the executors"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' \
           --include='*.cu' --include='*.cuh' --include='*.def' --include='*.inc' . | sed 's#^\./##')
# The operating systems' headers, as opposed to the C and C++ libraries' and other libraries'.
os_headers='unistd|fcntl|dirent|pthread|poll|termios|pwd|grp|fnmatch|glob|dlfcn|spawn|sched|semaphore|strings|libgen|ftw|syslog|utime|netdb|(sys|arpa|netinet|net)/[^>]+|windows|winsock2|ws2tcpip|io|direct|process|shlobj|shellapi'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  [ "${file%%/*}" = platform ] && continue
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/' <<<"${rest#*:}")
  echo "src/$file:$line: includes <$header>: the operating system is reached through platform/"
  status=1
done < <(grep -rniE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($os_headers)\.h>" --include='*.h' --include='*.cpp' \
           --include='*.cu' --include='*.cuh' --include='*.def' --include='*.inc' . | sed 's#^\./##')
[ "$status" = 0 ] && echo "every include stays within its layer"
exit "$status"
