#!/usr/bin/env bash
# Installs from Debian's archive the packages of the named groups that the machine lacks.
#   scripts/deps.sh [GROUP...]     default: build
#   scripts/deps.sh --list         every group, its packages and whether each is installed
# Each script asks only for the groups its job needs, so running the program never pulls in
# the fuzzing toolchain. Every package installed is named on stderr first.
set -euo pipefail

# One line per group: name, then its packages. A group whose packages depend on what the
# archive holds adds a resolver function named resolve_GROUP (see fuzz).
declare -A groups=(
  [build]="cmake make g++"                  # configuring, building and running cedd
  [test]="cmake make g++ libgtest-dev python3-numpy"   # the GoogleTest suites; numpy reads an export back
  [fuzz]="cmake make clang"                 # the reader's fuzz target; runtime resolved below
  [index]="libjpeg62-turbo-dev libpng-dev libexif-dev libxxhash-dev libcpp-httplib-dev zlib1g-dev"   # cedd-search's decoders, the EXIF orientation, the content hash, serve's HTTP and its gzip
  [formats]="pkg-config libwebp-dev libtiff-dev libgif-dev libheif-dev libjxl-dev"   # WebP, TIFF, GIF, HEIF/AVIF, JPEG XL
  [samples]="python3-skimage python3-pil"   # scripts/make_samples.py
  [windows]="cmake make g++-mingw-w64-x86-64-posix googletest wine64"   # cedd.exe, its tests under Wine
  [cluster]="slurm-wlm munge parallel"      # the sharded index on a real (loopback) Slurm, and over GNU parallel
  [bench]="time python3 git"                # bench/: peak memory (/usr/bin/time), the link collection, the build before
  [python]="pybind11-dev python3-dev python3-numpy python3-pytest python3-venv"   # the cedd module and its tests
  [browser]="chromium chromium-driver fonts-dejavu-core python3-selenium python3-pytest python3-pil python3-numpy"   # the page in headless Chromium (a font for its screenshots); the test makes its pictures with PIL
)
declare -A purposes=(
  [build]="building and running"
  [test]="the tests"
  [fuzz]="fuzzing"
  [index]="reading JPEG, PNG and EXIF, hashing files, serving the page"
  [formats]="reading WebP, TIFF, GIF, HEIF, AVIF and JPEG XL"
  [samples]="remaking the samples"
  [windows]="the Windows build"
  [cluster]="the Slurm test"
  [bench]="the benchmarks"
  [python]="the Python module"
  [browser]="the browser test"
)

apt_opts=(-o DPkg::Lock::Timeout=600)
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
updated=0

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

install_missing() {  # GROUP PACKAGE...
  local group=$1 p missing=()
  shift
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "deps.sh: installing for ${purposes[$group]:-$group}: ${missing[*]}" >&2
  if [ "$updated" = 0 ]; then
    "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
    updated=1
  fi
  # dpkg's progress goes to a log that is shown only when the install fails.
  local log
  log=$(mktemp)
  if ! DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq \
      --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "deps.sh: could not install ${missing[*]}" >&2
    return 1
  fi
  rm -f "$log"
}

# libFuzzer's runtime ships in libclang-rt-N-dev for clang N: ask the installed clang which
# version it is instead of naming one, so whatever clang the archive has works.
resolve_fuzz() {
  local major
  major=$(clang -dumpversion | cut -d. -f1)
  echo "libclang-rt-$major-dev"
}

list_groups() {
  local g p
  for g in $(printf '%s\n' "${!groups[@]}" | sort); do
    printf '%s (%s):' "$g" "${purposes[$g]:-$g}"
    for p in ${groups[$g]}; do
      if installed "$p"; then printf ' %s' "$p"; else printf ' %s[missing]' "$p"; fi
    done
    declare -F "resolve_$g" >/dev/null && printf ' +resolved at install'
    printf '\n'
  done
}

if [ "${1:-}" = --list ]; then
  list_groups
  exit 0
fi
[ $# -eq 0 ] && set -- build
for g in "$@"; do
  if [ -z "${groups[$g]+set}" ]; then
    echo "deps.sh: unknown group '$g' (groups: $(printf '%s ' "${!groups[@]}"))" >&2
    exit 2
  fi
done
for g in "$@"; do
  # shellcheck disable=SC2086  # the group's packages are one word each
  install_missing "$g" ${groups[$g]}
  if declare -F "resolve_$g" >/dev/null; then
    # shellcheck disable=SC2046
    install_missing "$g" $("resolve_$g")
  fi
done
