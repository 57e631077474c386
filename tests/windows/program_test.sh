#!/usr/bin/env bash
# cedd.exe run as a user runs it, under Wine, each run in a working directory of its own with
# standard input not a console: the console lines, the exit statuses as the shell sees them
# (255 for -1), and ReviDIZI.txt, whose lines must be CR LF and otherwise the Linux build's
# byte for byte.
#   program_test.sh CEDD_EXE SAMPLES_DIR REGRESSION_FILE
set -uo pipefail
exe=$1 samples=$2 regression=$3
wine="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL ($case): $*" >&2
  failures=$((failures + 1))
}

# run DIR ARG...: sets status, out and err (CR LF read as LF) and file (as written).
run() {
  local dir=$1
  shift
  (cd "$dir" && timeout 120 "$wine" "$exe" "$@" </dev/null >"$scratch/out" 2>"$scratch/err")
  status=$?
  out=$(tr -d '\r' <"$scratch/out"; echo .)
  out=${out%.}
  err=$(tr -d '\r' <"$scratch/err"; echo .)
  err=${err%.}
  file=""
  [ -f "$dir/ReviDIZI.txt" ] && file=$(cat "$dir/ReviDIZI.txt"; echo .) && file=${file%.}
  # Only a console on both sides may be held up by the key wait.
  case $out in *"Press any key"*) fail "waited for a key with standard input redirected";; esac
}

expect() {  # WHAT GOT WANTED
  [ "$2" = "$3" ] || fail "$1: got $(printf %q "$2"), wanted $(printf %q "$3")"
}

# The descriptor file of a complete run: CR LF line ends only, then the lines before the three
# empty lines and the time line (CR LF read as LF).
check_file() {  # WANTED_LINES
  local lf crlf
  lf=$(printf %s "$file" | tr -d '\r'; echo .)
  lf=${lf%.}
  crlf=$(printf %s "$lf" | sed 's/$/\r/'; echo .)
  [ "$file" = "${crlf%.}" ] || fail "a line end that is not CR LF, or a CR elsewhere"
  [[ $lf =~ ^(.*)$'\n\n\n'time=[0-9.e+-]+$'\n'$ ]] || fail "no time line after three empty lines"
  expect "descriptor lines" "${BASH_REMATCH[1]}" "$1"
}

mkdir -p "$scratch/images" "$scratch/mixed" "$scratch/work" "$scratch/empty"
cp "$samples"/*.bmp "$scratch/images/"
wanted=$(cat "$regression"; echo .)
wanted=${wanted%.}

case=samples
run "$scratch/work" '..\images'
expect status "$status" 0
expect "standard error" "$err" ""
[[ $out =~ ^$'\n'"Target directory is ..\\images"$'\n\n'"Extracting CEDD deskriptors for 3 images."$'\n\n'time=[0-9.e+-]+$'\n'$ ]] ||
  fail "console: $(printf %q "$out")"
check_file "$wanted"

# Mixed case, in the order NTFS lists them (upper-cased, '_' after the letters), where byte
# order would give A.BMP, _c.bmp, a2.Bmp, b.bmp; the argument ends in a backslash.
line() { grep -- "-> $1\$" "$regression" | sed "s/-> $1\$/-> $2/"; }
cp "$samples/chelsea.bmp" "$scratch/mixed/A.BMP"
cp "$samples/astronaut.bmp" "$scratch/mixed/a2.Bmp"
cp "$samples/astronaut.bmp" "$scratch/mixed/b.bmp"
cp "$samples/coffee.bmp" "$scratch/mixed/_c.bmp"
mixed="$(line chelsea.bmp A.BMP)
$(line astronaut.bmp a2.Bmp)
$(line astronaut.bmp b.bmp)
$(line coffee.bmp _c.bmp)
"
case=mixed-case
run "$scratch/work" '..\mixed\'
expect status "$status" 0
expect "console start" "${out%%time=*}" $'\nTarget directory is ..\\mixed\\\n\nExtracting CEDD deskriptors for 4 images.\n\n'
check_file "$mixed"

case="working directory"
run "$scratch/mixed"
expect status "$status" 0
expect "console start" "${out%%time=*}" $'\nTarget directory is the application\'s directory.\n\nExtracting CEDD deskriptors for 4 images.\n\n'
check_file "$mixed"
rm -f "$scratch/mixed/ReviDIZI.txt"

# An empty argument: the image paths are \NAME, from the root of the working directory's
# drive, and that root is what is searched, not the working directory. The root is a drive Y:
# of the test's own.
case="empty argument"
drive="${WINEPREFIX:-$(cd "$(dirname "$0")/../.." && pwd)/build-windows/wine}/dosdevices/y:"
mkdir -p "$scratch/root/work"
cp "$samples/coffee.bmp" "$scratch/root/top.bmp"
cp "$samples/chelsea.bmp" "$scratch/root/work/here.bmp"
ln -sfn "$scratch/root" "$drive"
run "$scratch/root/work" ""
rm -f "$drive"
expect status "$status" 0
expect "standard error" "$err" ""
check_file "$(line coffee.bmp top.bmp)"$'\n'

# A console that cannot take the text (a full device): the descriptor file is still written
# whole, and the run does not end as a success.
case="full standard output"
rm -f "$scratch/work/ReviDIZI.txt"
(cd "$scratch/work" && timeout 120 "$wine" "$exe" '..\images' </dev/null >/dev/full 2>"$scratch/err")
status=$?
expect status "$status" 255
expect "standard error" "$(tr -d '\r' <"$scratch/err")" "cedd: the console output could not be written whole."
file=$(cat "$scratch/work/ReviDIZI.txt"; echo .)
file=${file%.}
check_file "$wanted"

# Failed starts: no descriptor file is made.
long=$(printf 'x%.0s' $(seq 258))
while IFS='|' read -r case args wanted_out; do
  rm -f "$scratch/empty/ReviDIZI.txt"
  # shellcheck disable=SC2086  # the arguments are words
  run "$scratch/empty" $args
  expect status "$status" 255
  expect console "$out." "$(printf "$wanted_out")"
  expect "descriptor file" "$([ -e "$scratch/empty/ReviDIZI.txt" ] && echo made)" ""
done <<EOF
missing directory|missing|\nTarget directory is missing\n\n.
two arguments|a b|\nToo many input arguments\n.
258-byte argument|$long|\nDirectory path is too long.\n.
no image in the working directory||\nTarget directory is the application's directory.\n\nInvalid files\n.
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "cedd.exe: all runs as expected"
