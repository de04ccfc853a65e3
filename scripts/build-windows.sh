#!/usr/bin/env bash
# Cross-builds kandrelo for Windows: scripts/build-windows.sh x86_64|i686 [--tests]
#
# Installs Debian's mingw-w64, builds static nghttp2, libcurl (Schannel), libsodium
# and, with --tests, GoogleTest from Debian's source packages into a cache outside the tree
# (KANDRELO_CACHE, default /var/cache/kandrelo), then builds a self-contained
# dist/windows-<arch>/kandrelo.exe. With a warm cache only kandrelo is built.
# KANDRELO_JOBS: parallel build jobs (default 2); KANDRELO_LIBS_ONLY=1: stop after
# the libraries.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

arch="${1:-}"
case "$arch" in
  x86_64 | i686) ;;
  *) echo "usage: $0 x86_64|i686 [--tests]" >&2; exit 2 ;;
esac
with_tests=OFF
[ "${2:-}" = "--tests" ] && with_tests=ON

triple="$arch-w64-mingw32"
cache="${KANDRELO_CACHE:-/var/cache/kandrelo}"
work="$cache/windows-$arch"
prefix="$work/prefix"
toolchain="$top/cmake/toolchain-mingw-$arch.cmake"
jobs="${KANDRELO_JOBS:-2}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "invalid value \"$jobs\" for KANDRELO_JOBS: a whole number from 1 up is needed" >&2
  exit 2
fi
libs_only="${KANDRELO_LIBS_ONLY:-0}"
if [ "$libs_only" != 0 ] && [ "$libs_only" != 1 ]; then
  echo "invalid value \"$libs_only\" for KANDRELO_LIBS_ONLY: 0 or 1 is needed" >&2
  exit 2
fi
# Bump a library's number when its recipe below changes: a stamp that holds another
# number rebuilds that library (and its source tree is unpacked afresh).
declare -A recipe=([nghttp2]=2 [curl]=2 [googletest]=1 [libsodium]=1)

. "$top/scripts/apt.sh"

install_packages() {
  local packages=(cmake make patch dpkg-dev "g++-mingw-w64-${arch//_/-}-posix"
                  "gcc-mingw-w64-${arch//_/-}-posix" "binutils-mingw-w64-${arch//_/-}"
                  libz-mingw-w64-dev)
  apt_install --no-recommends "${packages[@]}"
}

# Source packages come through a private apt configuration (its own source list, lists
# and cache), which leaves the system's apt setup untouched.
fetch_source() {
  local package="$1" dest="$cache/src"
  mkdir -p "$dest"
  if ! compgen -G "$dest/$package-[0-9]*/" >/dev/null; then
    local apt="$cache/apt"
    mkdir -p "$apt/lists/partial" "$apt/archives/partial"
    if [ ! -f "$apt/sources.list" ]; then
      sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources | head -n1 >"$apt/uri"
      echo "deb-src $(cat "$apt/uri") bookworm main" >"$apt/sources.list"
      cat >"$apt/apt.conf" <<EOF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt";
Dir::Cache::Archives "$apt/archives";
APT::Sandbox::User "root";
EOF
    fi
    if ! compgen -G "$apt/lists/*Sources*" >/dev/null; then
      APT_CONFIG="$apt/apt.conf" apt-get update >&2
    fi
    (cd "$dest" && APT_CONFIG="$apt/apt.conf" apt-get source --only-source "$package") >&2
  fi
  compgen -G "$dest/$package-[0-9]*/" | head -n1 | sed 's:/$::'
}

stamp_ok() { [ -f "$work/$1.stamp" ] && [ "$(cat "$work/$1.stamp")" = "${recipe[$1]}" ]; }
stamp() { echo "${recipe[$1]}" >"$work/$1.stamp"; }

# With the posix thread model clock_gettime is found beside GetTickCount64, and
# nghttp2 1.52 then calls a fallback it did not compile: GetTickCount64 alone is used.
build_nghttp2() {
  stamp_ok nghttp2 && return 0
  local src
  src="$(fetch_source nghttp2)"
  rm -rf "$work/build-nghttp2"
  cmake -S "$src" -B "$work/build-nghttp2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DENABLE_FAILMALLOC=OFF -DENABLE_THREADS=OFF -DHAVE_CLOCK_GETTIME=
  cmake --build "$work/build-nghttp2" -j"$jobs"
  cmake --install "$work/build-nghttp2"
  stamp nghttp2
}

# The unpacked tree carries Debian's flavour patches (a GnuTLS/NSS-named library):
# they are reversed, newest first. Schannel offers ALPN only in MSVC builds, and
# switches it off under Wine; both conditions are widened so the mingw-w64 program
# negotiates HTTP/2 on Windows and, for the tests here, under Wine.
prepare_curl() {
  local src="$1"
  [ -f "$src/.kandrelo-prepared" ] && [ "$(cat "$src/.kandrelo-prepared")" = "${recipe[curl]}" ] && return 0
  if [ -f "$src/.kandrelo-prepared" ]; then  # prepared by an older recipe: unpack afresh
    (cd "$(dirname "$src")" && rm -rf "$src" && dpkg-source -x curl_*.dsc "$(basename "$src")") >&2
  fi
  (cd "$src" && patch -R -p1 <debian/patches/99_nss.patch && patch -R -p1 <debian/patches/90_gnutls.patch)
  local schannel="$src/lib/vtls/schannel.c"
  grep -q '_MSC_VER >= 1800' "$schannel"
  sed -i 's/#if defined(_MSC_VER) && (_MSC_VER >= 1800) && !defined(_USING_V110_SDK71_)/#if ((defined(_MSC_VER) \&\& (_MSC_VER >= 1800)) || defined(__MINGW64_VERSION_MAJOR)) \&\& !defined(_USING_V110_SDK71_)/' "$schannel"
  grep -q '__MINGW64_VERSION_MAJOR' "$schannel"
  # "!GetProcAddress(GetModuleHandle(TEXT("ntdll")), "wine_get_version") &&" turns
  # ALPN off under Wine; the call is kept and its result ignored.
  sed -i 's/!GetProcAddress(GetModuleHandle(TEXT("ntdll")),$/(1 || !GetProcAddress(GetModuleHandle(TEXT("ntdll")),/; s/^\( *\)"wine_get_version") \&\&$/\1"wine_get_version")) \&\&/' "$schannel"
  grep -q '(1 || !GetProcAddress' "$schannel"
  grep -q '"wine_get_version")) &&' "$schannel"
  echo "${recipe[curl]}" >"$src/.kandrelo-prepared"
}

build_curl() {
  stamp_ok curl && return 0
  local src
  src="$(fetch_source curl)"
  prepare_curl "$src" >&2
  local disable=() name
  for name in DICT FILE FTP GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP \
              NTLM DOH MIME NETRC ALTSVC; do
    disable+=("-DCURL_DISABLE_$name=ON")
  done
  rm -rf "$work/build-curl"
  cmake -S "$src" -B "$work/build-curl" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_DISABLE_TESTS=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DHTTP_ONLY=ON "${disable[@]}" \
    -DENABLE_UNIX_SOCKETS=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="/usr/$triple/include" -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DENABLE_THREADED_RESOLVER=ON
  cmake --build "$work/build-curl" -j"$jobs"
  cmake --install "$work/build-curl"
  stamp curl
}

# Ed25519 and BLAKE2b for signed checksum lists, the same library as on Linux and
# macOS; on Windows its random numbers come from ADVAPI32, already imported.
build_libsodium() {
  stamp_ok libsodium && return 0
  local src
  src="$(fetch_source libsodium)"
  apt_install --no-recommends autoconf automake libtool
  # The source package has no configure script: it is made in a copy of the tree,
  # as Debian's build makes it, and the unpacked source stays as it came.
  rm -rf "$work/build-libsodium"
  cp -a "$src" "$work/build-libsodium"
  (cd "$work/build-libsodium" && autoreconf -fi &&
   ./configure --host="$triple" --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking CC="$triple-gcc-posix" \
     CFLAGS="-O2 -ffunction-sections -fdata-sections" &&
   make -j"$jobs" && make install) >&2
  stamp libsodium
}

build_gtest() {
  stamp_ok googletest && return 0
  local src
  src="$(fetch_source googletest)"
  rm -rf "$work/build-googletest"
  cmake -S "$src" -B "$work/build-googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=OFF -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
  cmake --build "$work/build-googletest" -j"$jobs"
  cmake --install "$work/build-googletest"
  stamp googletest
}

install_packages
mkdir -p "$work"
build_nghttp2
build_curl
build_libsodium
[ "$with_tests" = ON ] && build_gtest

if [ "$libs_only" = 1 ]; then exit 0; fi

build="$top/build-windows-$arch"
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
  -DZLIB_INCLUDE_DIR="/usr/$triple/include" -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" \
  -DKANDRELO_BUILD_TESTS="$with_tests"
cmake --build "$build" -j"$jobs"
mkdir -p "$top/dist/windows-$arch"
"$triple-strip" -o "$top/dist/windows-$arch/kandrelo.exe" "$build/kandrelo.exe"
echo "built $top/dist/windows-$arch/kandrelo.exe"
