#!/usr/bin/env bash
# Builds every target that builds here into dist/release/<version>/, one file per
# target, with an md5sums.md5 over them, so the release is a download directory
# that kandrelo itself can mirror. Then mirrors it from a local nginx with each
# binary that runs here, as a check: the Linux i386 one on the kernel itself where
# the kernel runs 32-bit x86 programs (scripts/ia32-probe.sh asks), under qemu-user
# elsewhere; the Windows ones under wine64 and, where the kernel allows, 32-bit Wine.
#   KANDRELO_RELEASE_NO_CHECK=1  skips the mirror check
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
version="$(sed -n 's/^project(kandrelo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
out="$top/dist/release/$version"
bash scripts/deps.sh
. scripts/ia32-probe.sh
ia32_probe
native=OFF
[ "$KANDRELO_IA32" = yes ] && native=ON

echo "== Linux x86-64"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKANDRELO_BUILD_TESTS=OFF \
  -DKANDRELO_STATIC_CURL=ON -DCMAKE_PREFIX_PATH="$(bash scripts/native-curl.sh)"
cmake --build build-release -j2
mkdir -p dist/linux-x86_64
cp build-release/kandrelo dist/linux-x86_64/kandrelo
strip dist/linux-x86_64/kandrelo

echo "== Linux i386, static"
KANDRELO_I386_NATIVE=$native bash scripts/build-linux-i386-static.sh

# Windows: built by its own script, when this tree has it.
if [ -f scripts/build-windows.sh ]; then
  for arch in x86_64 i686; do
    echo "== Windows $arch"
    bash scripts/build-windows.sh "$arch"
  done
fi

rm -rf "$out"
mkdir -p "$out"
publish() {  # built file, published name
  if [ -f "$1" ]; then
    cp "$1" "$out/$2"
    chmod 0755 "$out/$2"
  elif [ -n "${3:-}" ]; then
    echo "release: $1 is missing" >&2
    exit 1
  fi
}
publish dist/linux-x86_64/kandrelo "kandrelo-$version-linux-x86_64" required
publish dist/linux-i386/kandrelo "kandrelo-$version-linux-i386" required
if [ -f scripts/build-windows.sh ]; then
  publish dist/windows-x86_64/kandrelo.exe "kandrelo-$version-windows-x86_64.exe" required
  publish dist/windows-i686/kandrelo.exe "kandrelo-$version-windows-i686.exe" required
fi
(cd "$out" && LC_ALL=C md5sum -- kandrelo-* > md5sums.md5)
echo "== $out"
ls -l "$out"
cat "$out/md5sums.md5"

if [ "${KANDRELO_RELEASE_NO_CHECK:-}" != 1 ]; then
  mirror() {  # the release mirrored by one published binary: NAME [LAUNCHER]
    echo "== mirroring the release with $1${2:+ under $2}"
    (cd tests/e2e && KANDRELO_RELEASE_DIR="$out" KANDRELO_BIN="$out/$1" \
       KANDRELO_LAUNCHER="${2:-}" python3 -m unittest -v release_e2e_test)
  }
  mirror "kandrelo-$version-linux-x86_64"
  if [ "$native" = ON ]; then
    mirror "kandrelo-$version-linux-i386"
  else
    echo "== the i386 program runs under qemu-user: $KANDRELO_IA32_WHY"
    mirror "kandrelo-$version-linux-i386" qemu-i386-static
  fi
  if [ -f scripts/build-windows.sh ]; then
    . scripts/wine.sh
    trap wine_stop EXIT
    for arch in x86_64 i686; do
      if [ "$arch" = i686 ] && [ "$KANDRELO_IA32" != yes ]; then
        echo "== the Windows i686 program is not run: 32-bit Wine needs a kernel that runs 32-bit x86 programs, and $KANDRELO_IA32_WHY"
        continue
      fi
      wine_start "$arch"
      KANDRELO_TARGET=windows mirror "kandrelo-$version-windows-$arch.exe" "$wine_loader"
      wine_stop
    done
  fi
fi
