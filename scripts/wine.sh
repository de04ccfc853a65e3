# shellcheck shell=bash
# Sourced by kandrelo's scripts: Debian's Wine for a Windows build of one
# architecture, installed when missing, with a prefix of kandrelo's own.
#
#   wine_start x86_64|i686
#     x86_64: wine64; i686: 32-bit Wine (wine32 from the i386 side of multiarch,
#     which only a kernel that runs 32-bit x86 programs can start). Prepares the
#     prefix (KANDRELO_CACHE/wine64 or wine32; Windows 10) and starts one wineserver
#     for all the programs that follow; exports WINEPREFIX, WINEARCH, WINEDEBUG,
#     WINEDLLOVERRIDES and a UTF-8 LC_ALL, and sets wine_loader, the loader to start
#     programs with.
#   wine_stop
#     stops that wineserver (safe to call when none was started).
#
# The loaders are called by their own paths: once wine32 is installed,
# /usr/bin/wine takes the 32-bit one whatever the program.

wine_server=""

wine_install() {
  . "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
  if [ "$1" = i686 ]; then
    # 32-bit Wine's Schannel does TLS through the 32-bit GnuTLS, which libwine
    # only recommends.
    apt_install --no-recommends wine32:i386 libgnutls30:i386
  else
    apt_install --no-recommends wine64
  fi
}

wine_start() {
  local arch="$1" cache="${KANDRELO_CACHE:-/var/cache/kandrelo}"
  wine_install "$arch"
  if [ "$arch" = i686 ]; then
    wine_loader=/usr/lib/wine/wine wine_server=/usr/lib/wine/wineserver32
    export WINEPREFIX="$cache/wine32" WINEARCH=win32
  else
    wine_loader=/usr/lib/wine/wine64 wine_server=/usr/lib/wine/wineserver64
    export WINEPREFIX="$cache/wine64" WINEARCH=win64
  fi
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Wine writes a Windows file name to the file system in the locale's encoding: in
  # the C locale a name beyond ASCII cannot be made at all.
  export LC_ALL=C.UTF-8
  if [ ! -f "$WINEPREFIX/.kandrelo-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine_loader" wineboot -i </dev/null >/dev/null 2>&1 || true
    # A new prefix says Windows 7, where libcurl offers no ALPN (so no HTTP/2).
    "$wine_loader" winecfg /v win10 </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.kandrelo-ready"
  fi
  # One wineserver for every program instead of one each; it must not hold the
  # caller's output open.
  "$wine_server" -p </dev/null >/dev/null 2>&1 || true  # one may be running already
  # The first program started also starts Wine's background services, which keep
  # its standard streams open for good: started here on /dev/null, they hold no
  # test's pipe.
  "$wine_loader" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  [ -n "$wine_server" ] || return 0
  "$wine_server" -k </dev/null >/dev/null 2>&1 || true
  wine_server=""
}
