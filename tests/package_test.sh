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
for f in bin/kandrelo share/man/man1/kandrelo.1 share/doc/kandrelo/README.md \
         share/doc/kandrelo/LICENSE share/bash-completion/completions/kandrelo; do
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

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb="$(ls "$scratch"/kandrelo_*.deb)"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "package dependencies lack libcurl4"
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^project(kandrelo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "package version differs from the project's"
dpkg -x "$deb" "$scratch/deb"
"$scratch/deb/usr/bin/kandrelo" -V | grep -q '^Version: ' || fail "packaged kandrelo -V"
[ -f "$scratch/deb/usr/share/man/man1/kandrelo.1" ] || fail "package lacks the manual page"
echo "package checks passed"
