#!/usr/bin/env bash
# Builds kandrelo for Windows on x86-64 and 32-bit x86, checks both programs
# statically (PE format, imported DLLs), and runs each program's unit tests and the
# end-to-end suite under Wine: the x86-64 program under wine64, the i686 program
# under 32-bit Wine. 32-bit Wine is a 32-bit x86 Linux program, so it runs only
# where the kernel runs those (scripts/ia32-probe.sh asks it); elsewhere the i686
# program is built and checked statically, and the log says why it was not run.
#   scripts/test-windows.sh [x86_64] [i686]  the programs whose tests run (default: both)
#   KANDRELO_E2E_TESTS  the end-to-end modules to run (default: all of them)
set -euo pipefail
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)
for arch in "${archs[@]}"; do
  case "$arch" in
    x86_64 | i686) ;;
    *) echo "usage: $0 [x86_64] [i686]" >&2; exit 2 ;;
  esac
done
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
cache="${KANDRELO_CACHE:-/var/cache/kandrelo}"
. scripts/ia32-probe.sh
ia32_probe

echo "== Windows x86-64 build (with unit tests)"
bash scripts/build-windows.sh x86_64 --tests
if [ "$KANDRELO_IA32" = yes ]; then
  echo "== Windows i686 build (with unit tests)"
  bash scripts/build-windows.sh i686 --tests
else
  echo "== Windows i686 build"
  bash scripts/build-windows.sh i686
fi

# Every DLL the program may import: all ship with Windows.
allowed="ADVAPI32.dll bcrypt.dll CRYPT32.dll KERNEL32.dll msvcrt.dll SHELL32.dll WS2_32.dll"
check_exe() {
  local exe="$1" format="$2" magic="$3" header imports bad=""
  header="$(x86_64-w64-mingw32-objdump -p "$exe")"
  grep -q "file format $format" <<<"$header" || { echo "FAIL: $exe is not $format" >&2; return 1; }
  grep -Eq "^Magic[[:space:]]+$magic" <<<"$header" || { echo "FAIL: $exe: PE magic is not $magic" >&2; return 1; }
  imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$header" | sort -u | tr '\n' ' ')"
  for dll in $imports; do
    grep -qiw -- "$dll" <<<"$allowed" || bad+=" $dll"
  done
  echo "$exe: $format, $(stat -c %s "$exe") bytes, imports: $imports"
  [ -z "$bad" ] || { echo "FAIL: $exe imports DLLs Windows does not ship:$bad" >&2; return 1; }
}
echo "== static checks"
check_exe dist/windows-x86_64/kandrelo.exe pei-x86-64 020b  # PE32+
check_exe dist/windows-i686/kandrelo.exe pei-i386 010b      # PE32

. scripts/apt.sh
apt_install --no-recommends nginx-light python3 openssl util-linux
. scripts/wine.sh
trap wine_stop EXIT

run_suites() {  # ARCH: the unit tests and the end-to-end suite of one build under Wine
  local arch="$1" version
  wine_start "$arch"
  version="$("$wine_loader" "dist/windows-$arch/kandrelo.exe" -V </dev/null | grep '^Version: ')"
  echo "kandrelo -V of the $arch program under $wine_loader: $version"
  (cd "${TMPDIR:-/tmp}" && "$wine_loader" "$top/build-windows-$arch/tests/kandrelo_tests.exe" --gtest_brief=1 </dev/null)
  # shellcheck disable=SC2086,SC2035,SC2012  # one argument per module
  (cd tests/e2e &&
   KANDRELO_BIN="$top/dist/windows-$arch/kandrelo.exe" KANDRELO_LAUNCHER="$wine_loader" \
   KANDRELO_TARGET=windows python3 -m unittest -v \
     ${KANDRELO_E2E_TESTS:-$(ls *_e2e_test.py | sed 's/\.py$//')} </dev/null)
  wine_stop
}

for arch in "${archs[@]}"; do
  if [ "$arch" = x86_64 ]; then
    echo "== unit and end-to-end tests of the x86-64 program under wine64"
    run_suites x86_64
  elif [ "$KANDRELO_IA32" = yes ]; then
    echo "== unit and end-to-end tests of the i686 program under 32-bit Wine"
    run_suites i686
  else
    echo "== the i686 program is not run: 32-bit Wine needs a kernel that runs 32-bit x86 programs, and $KANDRELO_IA32_WHY"
  fi
done
