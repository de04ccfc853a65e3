# shellcheck shell=bash
# Sourced by kandrelo's scripts: Debian packages installed when missing.
#
#   apt_install [--no-recommends] PACKAGE...
#     installs the packages that are not installed yet (a name may carry an
#     architecture, as in wine32:i386, which adds that architecture first);
#     prints what it installs; returns non-zero when apt-get keeps failing.
#   apt_retry COMMAND...
#     runs an apt command as root, again every 10 s while it fails, up to 60 times:
#     another apt on the machine may hold the dpkg lock for a while.

apt_sudo=""
[ "$(id -u)" -eq 0 ] || apt_sudo="sudo"

apt_retry() {
  local i
  for i in $(seq 1 60); do
    if $apt_sudo env DEBIAN_FRONTEND=noninteractive "$@"; then return 0; fi
    echo "$1 $2 failed (lock held?), retrying in 10 s ($i)" >&2
    sleep 10
  done
  return 1
}

apt_install() {
  local options=() missing=() p arch
  if [ "${1:-}" = --no-recommends ]; then
    options+=(--no-install-recommends)
    shift
  fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  for p in "${missing[@]}"; do
    arch="${p#*:}"
    if [ "$arch" != "$p" ] && [ "$arch" != "$(dpkg --print-architecture)" ] &&
       ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      $apt_sudo dpkg --add-architecture "$arch"
    fi
  done
  echo "Installing: ${missing[*]}"
  apt_retry apt-get update && apt_retry apt-get install -y "${options[@]}" "${missing[@]}"
}
