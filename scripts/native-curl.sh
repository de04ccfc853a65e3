#!/usr/bin/env bash
# Builds the minimal static libcurl of scripts/lean-curl.sh for this machine's own
# kandrelo, cached outside the repository, and prints the directory it is in: cmake
# is given it as CMAKE_PREFIX_PATH, with KANDRELO_STATIC_CURL=ON. OpenSSL, zlib and
# nghttp2 stay the system's shared libraries, which Debian keeps up to date. Built
# once; a warm cache only prints the directory.
#   KANDRELO_CACHE  cache root (default /var/cache/kandrelo)
#   KANDRELO_JOBS   parallel build jobs (default 2)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KANDRELO_CACHE:-/var/cache/kandrelo}/linux-$(uname -m)"
# Bump when the recipe (scripts/lean-curl.sh and the arguments below) changes.
recipe=2
prefix="$cache/curl"

. "$top/scripts/apt.sh"
. "$top/scripts/lean-curl.sh"
{
  # The machine's own architecture named: another one's -dev package (i386, for the
  # 32-bit build) would count as installed.
  arch="$(dpkg --print-architecture)"
  apt_install patch dpkg-dev make gcc pkg-config "libssl-dev:$arch" "zlib1g-dev:$arch" \
    "libnghttp2-dev:$arch"
  # As Debian's libcurl does, names are looked up through glibc on a thread of
  # libcurl's, and OpenSSL reads the machine's openssl.cnf (its policy applies).
  lean_curl "$cache" "$prefix" "$recipe" --enable-threaded-resolver
} >&2
echo "$prefix"
