#!/bin/sh
# Writes the checksum list that kandrelo mirrors, DIR/md5sums.md5, over every
# regular file under DIR, and signs it with minisign when SECRET_KEY is given.
#
#   usage: publish-list.sh DIR [SECRET_KEY]
#
# The names are relative to DIR, in byte order, one "digest  name" line each, as
# md5sum writes them in text mode. md5sums.md5 and md5sums.md5.minisig are not
# listed: the new list and its signature are made in a folder of their own under
# DIR and renamed into place, so the list never names itself. A name kandrelo
# cannot mirror (white space, "#", "?", "%" or "\" in it) is left out and named on
# standard error. Symbolic links are not followed, and not listed.
#
# Status: 0 the list is in place (and signed); 1 the same, but names were left
# out; 2 nothing changed (a usage error, a file that could not be read, a failed
# signature, another run under way).
set -u

me=publish-list.sh
die() {
	printf '%s: %s\n' "$me" "$*" >&2
	exit 2
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
	printf 'usage: %s DIR [SECRET_KEY]\n' "$me" >&2
	exit 2
fi
[ -d "$1" ] || die "$1: not a directory"
shown=${1%/}
top=$(cd "$1" && pwd -P) || die "$1: cannot enter it"
key=
if [ $# -eq 2 ]; then
	[ -f "$2" ] || die "$2: no such file"
	[ -r "$2" ] || die "$2: cannot read the secret key"
	command -v minisign >/dev/null 2>&1 || die "minisign not found"
	keydir=$(cd "$(dirname "$2")" && pwd -P) || die "$2: cannot enter its folder"
	case $keydir/ in
	"$top"/*) die "$2 lies under $1: keep the secret key off the web server" ;;
	esac
	key=$keydir/$(basename "$2")
fi

# The bytes at which kandrelo splits a line into fields: ASCII white space and
# U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
ascii=$(printf ' \t\n\v\f\r.')
ascii=${ascii%.}
c2=$(printf '\302[\205\240]')
e1=$(printf '\341\232\200')
e2=$(printf '\342\200[\200\201\202\203\204\205\206\207\210\211\212\250\251\257]')
e2b=$(printf '\342\201\237')
e3=$(printf '\343\200\200')
new=.md5sums.md5.new

# scan [!] ACTION...: runs find's ACTION on the regular files under DIR that the
# list cannot name, or with "!" on those it can; the files of this script's own
# making are neither. A name with "#" or "?" would be fetched as another URL (the
# request ends there), one with "%" as the file its escapes decode to, and md5sum
# writes a name with "\" as an escaped line.
scan() {
	if [ "$1" = '!' ]; then not='!'; shift; else not=; fi
	(cd "$top" && LC_ALL=C find . -type f ! -path ./md5sums.md5 \
		! -path ./md5sums.md5.minisig ! -path "./$new/*" ${not:+"$not"} \
		\( -path "*[$ascii]*" -o -path "*$c2*" -o -path "*$e1*" -o -path "*$e2*" \
		-o -path "*$e2b*" -o -path "*$e3*" -o -path '*#*' -o -path '*\?*' \
		-o -path '*%*' -o -path '*\\*' \) "$@")
}

# The folder is also the lock that keeps two runs apart.
work=$top/$new
mkdir "$work" 2>/dev/null ||
	die "$work exists: another run is under way, or one was cut short (then remove it)"
trap 'rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM

# shellcheck disable=SC2016 # the inner shell expands $n
left=$(scan -exec sh -c 'for n do
	printf "publish-list.sh: left out, kandrelo cannot mirror the name \"%s\"\n" "${n#./}"
done' sh {} +) || die "cannot read $1"
scan ! -exec md5sum -- {} + >"$work/raw" || die "cannot digest every file under $1"
# find names each file ./NAME; the list says NAME.
LC_ALL=C sed 's|^\([0-9a-f]\{32\}\)  \./|\1  |' "$work/raw" >"$work/md5sums.md5" ||
	die "cannot write $work/md5sums.md5"
LC_ALL=C sort -k 2 -o "$work/md5sums.md5" "$work/md5sums.md5" || die "cannot write $work/md5sums.md5"
if [ -n "$key" ]; then
	# Signed under its own name, so that the trusted comment says file:md5sums.md5.
	(cd "$work" && minisign -S -s "$key" -m md5sums.md5) ||
		die "minisign could not sign the list; nothing changed"
fi

mv -f "$work/md5sums.md5" "$top/md5sums.md5" || die "cannot rename the list into place"
count=$(($(wc -l <"$top/md5sums.md5")))
noun=files
[ "$count" -ne 1 ] || noun="file"
printf '%s/md5sums.md5: %d %s\n' "$shown" "$count" "$noun"
if [ -n "$key" ]; then
	mv -f "$work/md5sums.md5.minisig" "$top/md5sums.md5.minisig" ||
		die "cannot rename the signature into place; $shown/md5sums.md5 is unsigned"
	printf '%s/md5sums.md5.minisig: signed\n' "$shown"
elif [ -e "$top/md5sums.md5.minisig" ]; then
	printf '%s: %s/md5sums.md5.minisig is of an earlier list: sign this one, or remove it\n' \
		"$me" "$shown" >&2
fi
# Names hold no white space, so the folders go on one line, a space apart.
folders=$(LC_ALL=C sed -n 's|^[0-9a-f]\{32\}  \(.*\)/[^/]*$|\1|p' "$top/md5sums.md5" |
	LC_ALL=C sort -u | tr '\n' ' ')
[ -z "$folders" ] || printf 'folders a mirror must make first: %s\n' "${folders% }"
if [ -n "$left" ]; then
	printf '%s\n' "$left" >&2
	exit 1
fi
exit 0
