#!/bin/sh
# Repairs the current directory the way a user's shell script over curl and md5sum
# would: fetch the checksum list, check every file, fetch what failed once more over
# one connection, and check those files again. The peer of kandrelo's repair run.
#
#   sh bench/peer-repair.sh http://127.0.0.1:PORT/dl/small/
set -eu
base=$1
curl -q -sS --fail -o md5sums.md5 "${base}md5sums.md5"
# md5sum -c exits 1 when a file fails; that is the point here, so its status is not used.
md5sum -c md5sums.md5 2>/dev/null | sed -n 's/: FAILED$//p' >.peer-failed || true
[ -s .peer-failed ] || { rm -f .peer-failed; exit 0; }
awk -v base="$base" '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", base, $0, $0 }' \
  .peer-failed >.peer-fetch
curl -q -sS --fail -K .peer-fetch
# Check again only what was fetched again.
awk 'NR == FNR { bad[$0] = 1; next } ($2 in bad)' .peer-failed md5sums.md5 >.peer-check
md5sum -c .peer-check
rm -f .peer-failed .peer-fetch .peer-check
