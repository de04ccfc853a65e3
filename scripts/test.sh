#!/usr/bin/env bash
# Builds kandrelo and runs the whole test suite: unit and end-to-end tests on a
# release build (and the benchmark driver's own unit tests), the same again on a
# sanitizer build, then the fuzz targets; then the static Linux i386 build, the
# Windows builds under Wine and the release directory.
# The 32-bit x86 programs (the i386 one, and 32-bit Wine for the i686 one) run only
# where the kernel runs such programs: asked once here, the answer holds for the run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/deps.sh --tests
. scripts/ia32-probe.sh
ia32_probe

# Linked against a minimal libcurl of our own: Debian's loads several MiB of
# libraries that kandrelo never uses.
curl=(-DKANDRELO_STATIC_CURL=ON -DCMAKE_PREFIX_PATH="$(bash scripts/native-curl.sh)")

echo "== release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKANDRELO_BUILD_TESTS=ON "${curl[@]}"
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j2

echo "== benchmark driver (its own unit tests; the benchmarks are not tests)"
python3 -m unittest discover -s bench -p 'test_*.py'

echo "== sanitizer build (AddressSanitizer, LeakSanitizer, UBSan)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKANDRELO_SANITIZE=ON -DKANDRELO_BUILD_TESTS=ON \
  "${curl[@]}"
cmake --build build-sanitize -j"$(nproc)"
# A sanitizer report exits with 86, a status kandrelo never uses, so every test that
# checks a status sees it; the end-to-end harness also fails on any report it reads.
ASAN_OPTIONS="exitcode=86:detect_leaks=1:abort_on_error=0" \
UBSAN_OPTIONS="halt_on_error=1:exitcode=86:print_stacktrace=1" \
  ctest --test-dir build-sanitize --output-on-failure -j2 -LE slow  # the slow one runs above

echo "== fuzzing"
bash scripts/fuzz.sh

echo "== macOS sources, parsed against libc++"
bash scripts/check-macos-sources.sh

if [ "$KANDRELO_IA32" = yes ]; then
  echo "== Linux i386, static, natively"
else
  echo "== Linux i386, static, under qemu-user"
fi
bash scripts/test-linux-i386.sh

if [ "$KANDRELO_IA32" = yes ]; then
  echo "== Windows builds: x86-64 tested under wine64, i686 under 32-bit Wine"
else
  echo "== Windows builds: x86-64 tested under wine64, i686 checked statically"
fi
bash scripts/test-windows.sh

echo "== release directory, mirrored by kandrelo"
bash scripts/release.sh
