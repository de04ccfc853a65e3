#!/usr/bin/env bash
# Builds a statically linked kandrelo for Linux on 32-bit x86 into dist/linux-i386/.
# Debian's own libcurl.a pulls in Kerberos and LDAP, which exist only as shared
# objects, so a minimal libcurl (http and https, OpenSSL, zlib, nghttp2, c-ares) is
# built from Debian's curl source package and cached outside the repository; the
# other libraries (libsodium among them) are Debian's i386 static archives. A warm
# cache makes this quick.
#   KANDRELO_CACHE       cache root (default /var/cache/kandrelo)
#   KANDRELO_I386_TESTS  ON also builds the unit tests (GoogleTest from Debian's i386 package)
#   KANDRELO_I386_NATIVE ON: the tests run the program on the kernel itself; OFF: under
#                        qemu-i386-static (scripts/test-linux-i386.sh asks the kernel)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KANDRELO_CACHE:-/var/cache/kandrelo}/linux-i386"
# Bump when the libcurl recipe (scripts/lean-curl.sh and the arguments below)
# changes, so a warm cache is rebuilt.
recipe=3
prefix="$cache/curl"

. "$top/scripts/apt.sh"
. "$top/scripts/lean-curl.sh"

install_packages() {
  local packages=(gcc-multilib g++-multilib pkg-config file patch dpkg-dev
                  cmake make libssl-dev:i386 zlib1g-dev:i386 libnghttp2-dev:i386
                  libc-ares-dev:i386 libsodium-dev:i386)
  [ "${KANDRELO_I386_TESTS:-OFF}" = ON ] && packages+=(libgtest-dev:i386)
  [ "${KANDRELO_I386_NATIVE:-OFF}" = ON ] || packages+=(qemu-user-static)
  apt_install "${packages[@]}"
}

install_packages
# Both --build and --host: a cross build, which runs no i386 test program, so the
# library comes out the same whether or not the kernel runs 32-bit programs. The
# OpenSSL linked in is not told to read the machine's openssl.cnf.
lean_curl "$cache" "$prefix" "$recipe" \
  --build=x86_64-pc-linux-gnu --host=i686-pc-linux-gnu \
  CC="gcc -m32" CPPFLAGS="-D_FILE_OFFSET_BITS=64" PKG_CONFIG=i686-linux-gnu-pkg-config \
  --enable-ares --disable-openssl-auto-load-config

echo "== kandrelo for i386"
build="${KANDRELO_I386_BUILD:-$top/build-linux-i386}"
# The test switch stays as the last configure left it unless asked for, so a
# release build after a test build rebuilds nothing.
tests=()
if [ -n "${KANDRELO_I386_TESTS:-}" ]; then
  tests=(-DKANDRELO_BUILD_TESTS="$KANDRELO_I386_TESTS")
elif [ ! -f "$build/CMakeCache.txt" ]; then
  tests=(-DKANDRELO_BUILD_TESTS=OFF)
fi
# So does the way the tests run the program; the unit tests' list, found by running
# them once they are linked, names that way too, so a change relinks them.
if [ -n "${KANDRELO_I386_NATIVE:-}" ]; then
  tests+=(-DKANDRELO_I386_NATIVE:BOOL="$KANDRELO_I386_NATIVE")
  if [ -f "$build/CMakeCache.txt" ] &&
     ! grep -qx "KANDRELO_I386_NATIVE:BOOL=$KANDRELO_I386_NATIVE" "$build/CMakeCache.txt"; then
    rm -f "$build/tests/kandrelo_tests"
  fi
fi
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-linux-i386.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DKANDRELO_E2E_BIN="$top/dist/linux-i386/kandrelo" "${tests[@]}"
cmake --build "$build" -j2
mkdir -p "$top/dist/linux-i386"
cp "$build/kandrelo" "$top/dist/linux-i386/kandrelo"
strip "$top/dist/linux-i386/kandrelo"
file "$top/dist/linux-i386/kandrelo"
