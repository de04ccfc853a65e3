#!/usr/bin/env bash
# Builds kandrelo for Windows on x86-64 and 32-bit x86, checks both programs
# statically (PE format, imported DLLs), and runs the x86-64 unit tests and the
# end-to-end suite under wine64. 32-bit Wine cannot run on this kind of machine
# (no 32-bit x86 in the kernel), so the i686 program is built and inspected only.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
cache="${KANDRELO_CACHE:-/var/cache/kandrelo}"

echo "== Windows x86-64 build (with unit tests)"
bash scripts/build-windows.sh x86_64 --tests
echo "== Windows i686 build"
bash scripts/build-windows.sh i686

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

echo "== unit and end-to-end tests of the x86-64 program under wine64"
for p in wine64 nginx-light python3 openssl util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=" $p"
done
if [ -n "${missing:-}" ]; then
  for i in $(seq 1 60); do
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing && break
    echo "apt-get install failed (lock held?), retrying in 10 s" >&2
    sleep 10
  done
fi
wine=/usr/lib/wine/wine64  # /usr/bin/wine would take the 32-bit loader once wine32 is installed
export WINEPREFIX="$cache/wine64" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.kandrelo-ready" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
  # A new prefix says Windows 7, where libcurl offers no ALPN (so no HTTP/2).
  "$wine" winecfg /v win10 </dev/null >/dev/null 2>&1
  touch "$WINEPREFIX/.kandrelo-ready"
fi
# One wineserver for the whole run instead of one per started program; it must
# not hold this script's output open.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
trap '/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT

(cd "${TMPDIR:-/tmp}" && "$wine" "$top/build-windows-x86_64/tests/kandrelo_tests.exe" --gtest_brief=1 </dev/null)

cd tests/e2e
KANDRELO_BIN="$top/dist/windows-x86_64/kandrelo.exe" KANDRELO_LAUNCHER="$wine" \
KANDRELO_TARGET=windows python3 -m unittest -v ${KANDRELO_E2E_TESTS:-$(ls *_e2e_test.py | sed 's/\.py$//')} </dev/null
