#!/usr/bin/env bash
# Builds a statically linked kandrelo for Linux on 32-bit x86 into dist/linux-i386/.
# Debian's own libcurl.a pulls in Kerberos and LDAP, which exist only as shared
# objects, so a minimal libcurl (http and https, OpenSSL, zlib, nghttp2, c-ares) is
# built from Debian's curl source package and cached outside the repository; the
# other libraries are Debian's i386 static archives. A warm cache makes this quick.
#   KANDRELO_CACHE       cache root (default /var/cache/kandrelo)
#   KANDRELO_I386_TESTS  ON also builds the unit tests (GoogleTest from Debian's i386 package)
#   KANDRELO_I386_NATIVE ON: the tests run the program on the kernel itself; OFF: under
#                        qemu-i386-static (scripts/test-linux-i386.sh asks the kernel)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KANDRELO_CACHE:-/var/cache/kandrelo}/linux-i386"
# Bump when the libcurl recipe below changes, so a warm cache is rebuilt.
recipe=3
prefix="$cache/curl"
stamp="$prefix/.kandrelo-recipe"

. "$top/scripts/apt.sh"

install_packages() {
  local packages=(gcc-multilib g++-multilib pkg-config file patch dpkg-dev
                  cmake make libssl-dev:i386 zlib1g-dev:i386 libnghttp2-dev:i386
                  libc-ares-dev:i386)
  [ "${KANDRELO_I386_TESTS:-OFF}" = ON ] && packages+=(libgtest-dev:i386)
  [ "${KANDRELO_I386_NATIVE:-OFF}" = ON ] || packages+=(qemu-user-static)
  apt_install "${packages[@]}"
}

# apt-get source through a private configuration: the system's sources stay as
# they are and only this cache learns about deb-src.
fetch_curl_source() {
  local apt="$cache/apt" src="$cache/src"
  mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d"
  local sources=/etc/apt/sources.list.d/debian.sources
  if [ -f "$sources" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$sources" > "$apt/sources.list.d/debian.sources"
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$apt/sources.list.d/debian.list"
  fi
  cat > "$apt/apt.conf" <<CONF
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt";
Dir::Cache::archives "$apt/archives";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt/sources.list.d";
CONF
  rm -rf "$src" && mkdir -p "$src"
  apt_retry env APT_CONFIG="$apt/apt.conf" apt-get update
  (cd "$src" && APT_CONFIG="$apt/apt.conf" apt-get source --download-only curl \
     && dpkg-source -x curl_*.dsc curl)
}

build_curl() {
  local src="$cache/src/curl"
  cd "$src"
  # Debian applies its GnuTLS and NSS flavour patches to the unpacked tree; they
  # rename the library, so take them back out, newest first.
  patch -R -p1 < debian/patches/99_nss.patch
  patch -R -p1 < debian/patches/90_gnutls.patch
  rm -rf "$prefix"
  # Both --build and --host: a cross build, which runs no i386 test program, so the
  # library comes out the same whether or not the kernel runs 32-bit programs.
  ./configure --build=x86_64-pc-linux-gnu --host=i686-pc-linux-gnu \
    CC="gcc -m32" CPPFLAGS="-D_FILE_OFFSET_BITS=64" \
    CFLAGS="-O2 -ffunction-sections -fdata-sections" \
    PKG_CONFIG=i686-linux-gnu-pkg-config --prefix="$prefix" \
    --disable-shared --enable-static \
    --with-openssl --with-zlib --with-nghttp2 --enable-ares \
    --enable-http --enable-proxy --enable-ipv6 --enable-cookies \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-websockets \
    --disable-manual --disable-ntlm --disable-ntlm-wb --disable-tls-srp \
    --disable-alt-svc --disable-hsts --disable-netrc --disable-openssl-auto-load-config \
    --disable-doh --disable-dependency-tracking \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 \
    --without-librtmp --without-libssh2 --without-libssh --without-wolfssh \
    --without-gssapi --without-libgsasl --without-hyper \
    --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
    --without-ca-bundle --without-ca-path --with-ca-fallback
  make -j2 -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
  echo "$recipe $(dpkg-parsechangelog -S Version)" > "$stamp"
  cd "$top"
}

install_packages
if [ "$(cat "$stamp" 2>/dev/null | cut -d' ' -f1)" != "$recipe" ]; then
  echo "== libcurl for i386 (cache: $prefix)"
  fetch_curl_source
  build_curl
fi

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
