#!/usr/bin/env bash
# Builds every target that builds here into dist/release/<version>/, one file per
# target, with an md5sums.md5 over them, so the release is a download directory
# that kandrelo itself can mirror. Then mirrors it from a local nginx with each
# binary that runs here (the i386 one under qemu-user) as a check.
#   KANDRELO_RELEASE_NO_CHECK=1  skips the mirror check
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
version="$(sed -n 's/^project(kandrelo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
out="$top/dist/release/$version"
bash scripts/deps.sh

echo "== Linux x86-64"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKANDRELO_BUILD_TESTS=OFF
cmake --build build-release -j2
mkdir -p dist/linux-x86_64
cp build-release/kandrelo dist/linux-x86_64/kandrelo
strip dist/linux-x86_64/kandrelo

echo "== Linux i386, static"
bash scripts/build-linux-i386-static.sh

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
  echo "== mirroring the release with kandrelo"
  cd tests/e2e
  KANDRELO_RELEASE_DIR="$out" KANDRELO_BIN="$out/kandrelo-$version-linux-x86_64" \
    python3 -m unittest -v release_e2e_test
  KANDRELO_RELEASE_DIR="$out" KANDRELO_BIN="$out/kandrelo-$version-linux-i386" \
    KANDRELO_LAUNCHER=qemu-i386-static python3 -m unittest -v release_e2e_test
fi
