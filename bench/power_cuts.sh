#!/usr/bin/env bash
# Power cuts in numbers: runs the end-to-end test of power cuts with many cuts of
# each kind on XFS and on ext4, and prints a table of what they left: names that
# held no whole file, temporary files of the dead run, and those the next run left.
#
#   bash bench/power_cuts.sh [CUTS]    (default 30 of each kind on each file system)
#
# KANDRELO_BIN names the binary (default build/kandrelo), POWER_CUT_SEED replays
# the moments of an earlier run. Needs root and loop devices. Exits with the
# test's status, after the table.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cuts=${1:-30}
bin=${KANDRELO_BIN:-$top/build/kandrelo}
[ -x "$bin" ] || { echo "no kandrelo at $bin (build it, or set KANDRELO_BIN)" >&2; exit 2; }
bash "$top/scripts/deps.sh" --tests

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
(cd "$top/tests/e2e" &&
  POWER_CUTS=$cuts KANDRELO_BIN=$bin python3 -m unittest -v power_cut_e2e_test) \
  >"$log" 2>&1 || status=$?
grep -E '^(power_cut_e2e_test.*seed|uncut runs|Ran |OK|FAILED)' "$log" || true
grep -q '^power-cut ' "$log" || { cat "$log"; echo "no cut was made" >&2; exit 1; }

echo
awk '
  /^power-cut / {
    delete f
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    split(f["next_status"], st, "/")
    k = f["fs"] " " f["kind"] " " f["run"] " " f["journal"]
    if (!(k in cuts)) order[++n] = k
    cuts[k]++
    running[k] += f["running"] == "yes"
    torn[k] += f["torn"]
    tornCuts[k] += f["torn"] > 0
    temps[k] += f["temps_after_cut"]
    left[k] += f["temps_left"]
    leftCuts[k] += f["temps_left"] > 0
    badNext[k] += st[1] != st[2] || f["invalid_after_next"] > 0
  }
  END {
    fmt = "%-5s %-7s %-8s %-8s %5s %8s %11s %10s %12s %10s %10s %9s\n"
    printf fmt, "fs", "kind", "run", "journal", "cuts", "running", "torn names", "torn cuts",
      "temps at cut", "temps left", "left cuts", "bad next"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, p, " ")
      printf fmt, p[1], p[2], p[3], p[4], cuts[k], running[k], torn[k], tornCuts[k], temps[k],
        left[k], leftCuts[k], badNext[k]
    }
  }' "$log"
cat <<'EOF'

journal: forced to the disk just before the cut, or left as the run left it;
running: cuts that came while the run still ran; torn names: names (the manifest among
them) that held neither the file they had nor the whole new one; temps at cut: the dead
run's temporary files; temps left: those the next run did not remove; bad next: cuts whose
next run ended with the wrong status or left a file that is not the new one.
EOF
[ "$status" -eq 0 ] || { echo; echo "the test failed (status $status); its output:"; \
  grep -vE '^power-cut ' "$log" | tail -60; }
exit "$status"
