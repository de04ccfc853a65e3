#!/usr/bin/env bash
# Installs what building and testing kandrelo needs on Debian 12, when missing.
set -euo pipefail

packages=(build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
          libsodium-dev libgtest-dev nginx-light python3 openssl)
if [ "${1:-}" = "--tests" ]; then
  packages+=(clang-14 libclang-rt-14-dev util-linux iproute2 groff-base man-db dpkg-dev file tmux
             systemd adduser xfsprogs e2fsprogs minisign lintian bindfs strace
             python3-pyfuse3 fuse3 python3-jsonschema prometheus prometheus-node-exporter)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

. "$(dirname "$0")/apt.sh"
apt_install "${missing[@]}"
sudo="$apt_sudo"
# The packages start system-wide services; kandrelo's tests start their own.
for service in nginx prometheus prometheus-node-exporter; do
  $sudo service "$service" stop >/dev/null 2>&1 || true
done
