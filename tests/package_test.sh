#!/usr/bin/env bash
# Installs kandrelo into a scratch root and builds its Debian package, then checks
# both the way a packager would. Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr/local >/dev/null
root="$scratch/root/usr/local"
units="lib/systemd/system/kandrelo@.service lib/systemd/system/kandrelo@.timer
       lib/sysusers.d/kandrelo.conf share/doc/kandrelo/examples/srv-mirror.conf
       libexec/kandrelo/report-paths"
pages="$(cd "$src" && ls doc/*.md)"
for f in bin/kandrelo share/man/man1/kandrelo.1 share/doc/kandrelo/README.md \
         share/doc/kandrelo/doc/report.schema.json \
         share/doc/kandrelo/LICENSE share/bash-completion/completions/kandrelo $units \
         $(for p in $pages; do echo "share/doc/kandrelo/$p"; done); do
  [ -f "$root/$f" ] || fail "install tree lacks $f"
done
[ -x "$root/bin/kandrelo" ] || fail "installed kandrelo is not executable"
"$root/bin/kandrelo" -V | grep -qx 'Version: @(#)$Id: main,v 1.9 2024/11/07 21:39:59 tobrek Exp \$' ||
  fail "installed kandrelo -V"

# The manual page renders without a single warning.
warnings="$(groff -ww -z -man "$root/share/man/man1/kandrelo.1" 2>&1)"
[ -z "$warnings" ] || fail "manual page warnings: $warnings"
man -l "$root/share/man/man1/kandrelo.1" 2>&1 >/dev/null | grep . && fail "man -l complained"
man -l "$root/share/man/man1/kandrelo.1" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man -l output"

# Completion: offers the long forms, nothing after -u.
bash -c "
  source '$root/share/bash-completion/completions/kandrelo'
  COMP_WORDS=(kandrelo --de); COMP_CWORD=1; _kandrelo
  [ \"\${COMPREPLY[*]}\" = --delete ] || exit 1
  COMP_WORDS=(kandrelo -u ''); COMP_CWORD=2; _kandrelo
  [ \${#COMPREPLY[@]} -eq 0 ] || exit 1
" || fail "bash completion"

# The service runs the binary, and the helper before it, where this tree put them.
exec_start() { sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$1/lib/systemd/system/kandrelo@.service"; }
exec_start_pre() { sed -n 's/^ExecStartPre=+\([^ ]*\).*/\1/p' "$1/lib/systemd/system/kandrelo@.service"; }
[ "$(exec_start "$root")" = /usr/local/bin/kandrelo ] ||
  fail "installed unit runs $(exec_start "$root"), not /usr/local/bin/kandrelo"
[ "$(exec_start_pre "$root")" = /usr/local/libexec/kandrelo/report-paths ] ||
  fail "installed unit runs $(exec_start_pre "$root") first, not /usr/local/libexec/kandrelo/report-paths"
[ -x "$root/libexec/kandrelo/report-paths" ] || fail "installed report-paths is not executable"

# systemd-analyze verify prints nothing for an instance of each unit as installed:
# in a copy of TREE (the install root) that also holds systemd's own units
# (sysinit.target, network-online.target, ...), with the manual page that
# Documentation= names found in MANDIR. Any warning fails.
command -v systemd-analyze >/dev/null || fail "systemd-analyze not found (bash scripts/deps.sh --tests)"
verify_units() {
  local tree="$1" mandir="$2" copy out
  copy="$(mktemp -d "$scratch/verify.XXXXXX")"
  cp -a "$tree/." "$copy/"
  mkdir -p "$copy/usr/lib/systemd/system"
  cp -an /usr/lib/systemd/system/. "$copy/usr/lib/systemd/system/"
  out="$(MANPATH="$copy$mandir" systemd-analyze verify --root="$copy" \
           kandrelo@srv-mirror.service kandrelo@srv-mirror.timer 2>&1)" ||
    fail "systemd-analyze verify ($tree): $out"
  [ -z "$out" ] || fail "systemd-analyze verify ($tree) warns: $out"
}
verify_units "$scratch/root" /usr/local/share/man

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb="$(ls "$scratch"/kandrelo_*.deb)"
# What the program loads is named: OpenSSL always, Debian's libcurl where it was linked
# against it rather than against the minimal static one.
needs=(libssl3)
objdump -p "$build/kandrelo" | grep -q 'NEEDED *libcurl\.so' && needs+=(libcurl4)
for package in "${needs[@]}"; do
  dpkg-deb -f "$deb" Depends | grep -q "$package" || fail "package dependencies lack $package"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^project(kandrelo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "package version differs from the project's"
dpkg -x "$deb" "$scratch/deb"
"$scratch/deb/usr/bin/kandrelo" -V | grep -q '^Version: ' || fail "packaged kandrelo -V"
[ -f "$scratch/deb/usr/share/man/man1/kandrelo.1.gz" ] || fail "package lacks the manual page"
for f in changelog.gz copyright; do
  [ -f "$scratch/deb/usr/share/doc/kandrelo/$f" ] || fail "package lacks /usr/share/doc/kandrelo/$f"
done
for f in $units; do
  [ -f "$scratch/deb/usr/$f" ] || fail "package lacks /usr/$f"
done
[ "$(exec_start "$scratch/deb/usr")" = /usr/bin/kandrelo ] ||
  fail "packaged unit runs $(exec_start "$scratch/deb/usr"), not /usr/bin/kandrelo"
[ "$(exec_start_pre "$scratch/deb/usr")" = /usr/libexec/kandrelo/report-paths ] ||
  fail "packaged unit runs $(exec_start_pre "$scratch/deb/usr") first, not /usr/libexec/kandrelo/report-paths"
verify_units "$scratch/deb" /usr/share/man
dpkg-deb -f "$deb" Depends | grep -q 'adduser | systemd' || fail "package does not depend on adduser | systemd"

# lintian finds no error and no warning in the package (its notes are information).
command -v lintian >/dev/null || fail "lintian not found (bash scripts/deps.sh --tests)"
out="$(lintian --fail-on error,warning "$deb" 2>/dev/null)" || fail "lintian: $out"

# Enabling an instance of the timer hooks it into timers.target.
systemctl --root="$scratch/deb" enable kandrelo@srv-mirror.timer 2>/dev/null ||
  fail "systemctl enable kandrelo@srv-mirror.timer"
[ "$(readlink "$scratch/deb/etc/systemd/system/timers.target.wants/kandrelo@srv-mirror.timer")" = \
  /usr/lib/systemd/system/kandrelo@.timer ] || fail "enabling the timer made no timers.target.wants link"

# The maintainer scripts: postinst makes the user the units run as, with
# systemd-sysusers from the package's sysusers.d file, or with adduser where
# systemd-sysusers is missing; a second configure changes nothing. Each runs in
# a mount namespace of its own, against an overlay of /etc that goes with it.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst postrm; do
  [ -x "$scratch/control/$script" ] || fail "package lacks an executable $script"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done
# The overlay of /etc needs a mount namespace whose mounts stay private, which a
# chroot cannot give: its root is no mount point of its own.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
   unshare -m --propagation private -- true 2>/dev/null; then
  for way in sysusers adduser; do
    mkdir -p "$scratch/$way/upper" "$scratch/$way/work"
    chmod 755 "$scratch/$way/upper"   # the overlay's /etc takes this mode
    got="$(unshare -m --propagation private -- sh -c '
      set -e
      mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
      mount --bind "$2/usr/lib/sysusers.d" /usr/lib/sysusers.d
      # A kandrelo user of this machine would hide what postinst does.
      userdel kandrelo 2>/dev/null || true
      groupdel kandrelo 2>/dev/null || true
      if getent passwd kandrelo || getent group kandrelo; then exit 1; fi
      if [ "$3" = adduser ]; then
        : > "$1/hidden"; chmod 644 "$1/hidden"
        mount --bind "$1/hidden" "$(command -v systemd-sysusers)"
        if command -v systemd-sysusers; then exit 1; fi
      fi
      "$4" configure "" >"$1/log" 2>&1
      "$4" configure 1.9.0 >>"$1/log" 2>&1
      getent passwd kandrelo; getent group kandrelo | cut -d: -f1
    ' sh "$scratch/$way" "$scratch/deb" "$way" "$scratch/control/postinst" 2>&1)" ||
      fail "postinst ($way): $got $(cat "$scratch/$way/log")"
    # name:x:uid:gid:gecos:home:shell with a system uid (adduser adds the empty
    # room and telephone fields to the name), and a group of the same name
    IFS=: read -r name _ uid _ gecos home shell <<<"$(echo "$got" | head -1)"
    [ "$name:${gecos%%,*}:$home:$shell" = "kandrelo:kandrelo mirror:/nonexistent:/usr/sbin/nologin" ] &&
      [ "$uid" -lt 1000 ] && [ "$(echo "$got" | sed -n 2p)" = kandrelo ] ||
      fail "postinst ($way) made: $got"
  done
else
  echo "NOTE: postinst not run (needs root and a private mount namespace: unshare -m)" >&2
fi
echo "package checks passed"
