# shellcheck shell=bash
# Sourced by the build scripts: a minimal static libcurl (http and https over OpenSSL,
# with zlib and nghttp2) built from Debian's curl source package into a cache outside
# the repository. Debian's own libcurl brings in LDAP, Kerberos, SSH, RTMP, GnuTLS
# (through LDAP and RTMP) and more, none of which kandrelo uses: each is loaded and
# initialised at every start, and they cost several MiB of memory.
#
#   lean_curl CACHE PREFIX RECIPE [CONFIGURE_ARGUMENT...]
#     builds libcurl into PREFIX, unless PREFIX holds a build of recipe RECIPE
#     already; the source is unpacked under CACHE/src. The arguments go to
#     configure after the common ones (a cross build names its host and compiler).
#     Needs patch, dpkg-dev and the -dev packages of OpenSSL, zlib and nghttp2.

# What kandrelo needs of libcurl, and nothing more. Trusted roots are found by
# kandrelo itself, so none is built in.
lean_curl_features=(
  --disable-shared --enable-static
  --with-openssl --with-zlib --with-nghttp2
  --enable-http --enable-proxy --enable-ipv6 --enable-cookies
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-websockets
  --disable-manual --disable-ntlm --disable-ntlm-wb --disable-tls-srp
  --disable-alt-svc --disable-hsts --disable-netrc
  --disable-doh --disable-dependency-tracking
  --without-brotli --without-zstd --without-libpsl --without-libidn2
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh
  --without-gssapi --without-libgsasl --without-hyper
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
  --without-ca-bundle --without-ca-path --with-ca-fallback
)

# apt-get source through a private configuration: the system's sources stay as they
# are and only the cache learns about deb-src.
lean_curl_fetch() {
  local cache="$1" apt="$1/apt" src="$1/src"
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

lean_curl() {
  local cache="$1" prefix="$2" recipe="$3"
  shift 3
  local stamp="$prefix/.kandrelo-recipe" jobs="${KANDRELO_JOBS:-2}"
  [ "$(cut -d' ' -f1 "$stamp" 2>/dev/null)" = "$recipe" ] && return 0
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "invalid value \"$jobs\" for KANDRELO_JOBS: a whole number from 1 up is needed" >&2
    exit 2
  fi
  echo "== libcurl (cache: $prefix)"
  lean_curl_fetch "$cache"
  (
    cd "$cache/src/curl"
    # Debian applies its GnuTLS and NSS flavour patches to the unpacked tree; they
    # rename the library, so take them back out, newest first.
    patch -R -p1 < debian/patches/99_nss.patch
    patch -R -p1 < debian/patches/90_gnutls.patch
    rm -rf "$prefix"
    ./configure CFLAGS="-O2 -ffunction-sections -fdata-sections" --prefix="$prefix" \
      "${lean_curl_features[@]}" "$@"
    # configure leaves out what it cannot find; these are not optional.
    local feature
    for feature in USE_OPENSSL USE_NGHTTP2 HAVE_LIBZ; do
      grep -q "^#define $feature 1" lib/curl_config.h ||
        { echo "libcurl: configure found no $feature" >&2; exit 1; }
    done
    make -j"$jobs" -C lib
    make -C lib install
    make -C include install
    make install-pkgconfigDATA
    echo "$recipe $(dpkg-parsechangelog -S Version)" > "$stamp"
  )
}
