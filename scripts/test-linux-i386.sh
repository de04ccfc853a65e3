#!/usr/bin/env bash
# Builds the static Linux i386 kandrelo with its unit tests and runs the unit and
# end-to-end tests, the slow test past 4 GiB included. Where the kernel runs 32-bit
# x86 programs (scripts/ia32-probe.sh asks it), they run on the kernel itself, as
# users run the program: qemu-user translates the 32-bit system calls into 64-bit
# ones and so hides faults of the 32-bit interface. Elsewhere they run under
# qemu-i386-static, and the log says why.
#   KANDRELO_I386_CTEST  extra ctest arguments, e.g. "-LE slow" for a quick run
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/deps.sh --tests
. scripts/ia32-probe.sh
ia32_probe
native=OFF
[ "$KANDRELO_IA32" = yes ] && native=ON
KANDRELO_I386_TESTS=ON KANDRELO_I386_NATIVE=$native bash scripts/build-linux-i386-static.sh
if [ "$native" = ON ]; then
  echo "== i386 tests natively, on the kernel itself"
  # The program under test, run directly as the tests run it.
  dist/linux-i386/kandrelo -V | grep '^Version: '
  # Start-up as users meet it, on this kernel: the figure the README asks for.
  . scripts/apt.sh
  apt_install --no-recommends hyperfine
  hyperfine -N --style basic --warmup 10 --runs 300 "dist/linux-i386/kandrelo -V"
else
  echo "== i386 tests under qemu-i386-static (no native run: $KANDRELO_IA32_WHY)"
fi
# shellcheck disable=SC2086  # word splitting of the extra arguments is intended
ctest --test-dir build-linux-i386 --output-on-failure -j2 ${KANDRELO_I386_CTEST:-}
