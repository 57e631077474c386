#!/usr/bin/env bash
# Builds the host program and the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (in build-asan/) and runs every test under them but those labelled heavy (among them the pip
# install, which builds a wheel without them); then the hand-over tests (the image pipeline and
# the worker pool under it) and the thumbnail cache's tests with ThreadSanitizer (in build-tsan/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build test index python formats
# The Python suite runs too, with the sanitizers' runtime preloaded into the interpreter.
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEDD_SANITIZE=ON \
  -DCEDD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$root/build-asan" -j "${JOBS:-$(nproc)}"
cd "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$root/tests/support/lsan_suppressions.txt" \
  ctest --output-on-failure -LE heavy -j "${JOBS:-$(nproc)}" </dev/null

# ThreadSanitizer: only the hand-over test and the thumbnail cache, whose targets link no
# replacement operator new.
start=$(date +%s)
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCEDD_THREAD_SANITIZE=ON >/dev/null
cmake --build "$root/build-tsan" -j "${JOBS:-$(nproc)}" --target image_pipeline_race_test serve_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/tests/image_pipeline_race_test" </dev/null
# The thumbnail cache, asked for one picture by several threads at once.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/tests/serve_tests" \
  --gtest_filter='ThumbnailCache.*' </dev/null
echo "thread sanitizer stage: $(( $(date +%s) - start )) s"
