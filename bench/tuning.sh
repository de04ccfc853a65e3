#!/usr/bin/env bash
# Measures kandrelo's buffer sizes: builds variants of kandrelo with other sizes for
# the digest's read buffer and libcurl's receive buffer, and times each on the same
# work in one run: verifying a present 1 GiB file, and mirroring it afresh.
#
#   bash bench/tuning.sh        (BENCH_RUNS, default 8; TUNING_MIB, default 1024)
#
# Writes bench/results/tuning.md. These are benchmarks, not tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
results="$top/bench/results"
runs=${BENCH_RUNS:-8}
mib=${TUNING_MIB:-1024}
command -v hyperfine >/dev/null || { apt-get update && apt-get install -y hyperfine; }

work=$(mktemp -d)
source "$top/scripts/local-nginx.sh"
trap 'stop_local_nginx; rm -rf "$work"' EXIT

# variant name and its compile definitions
variants=(
  "digest-64k recv-256k|-DKANDRELO_DIGEST_READ_KIB=64"
  "digest-256k recv-256k (chosen)|"
  "digest-1m recv-256k|-DKANDRELO_DIGEST_READ_KIB=1024"
  "digest-256k recv-16k (libcurl default)|-DKANDRELO_RECEIVE_BUFFER_KIB=16"
  "digest-256k recv-1m|-DKANDRELO_RECEIVE_BUFFER_KIB=1024"
  "digest-256k recv-256k, no read hint|-DKANDRELO_NO_READ_HINT"
)
i=0
for v in "${variants[@]}"; do
  defs=${v#*|}
  cmake -S "$top" -B "$work/build$i" -DCMAKE_BUILD_TYPE=Release -DKANDRELO_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$defs" >/dev/null
  cmake --build "$work/build$i" -j"$(nproc)" --target kandrelo >/dev/null
  i=$((i + 1))
done

mkdir -p "$work/root/dl" "$work/verify"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/root/dl/big.bin"
(cd "$work/root/dl" && md5sum big.bin >md5sums.md5)
cp "$work/root/dl/big.bin" "$work/verify/big.bin"
start_local_nginx "$work/nginx" "$work/root" "sendfile on;"
port=$nginx_port
url="http://127.0.0.1:$port/dl/"

verify_cmds=() mirror_cmds=() names=()
i=0
for v in "${variants[@]}"; do
  names+=("${v%%|*}")
  verify_cmds+=(-n "${v%%|*}" "cd $work/verify && $work/build$i/kandrelo -u $url >/dev/null")
  mkdir -p "$work/mirror$i"
  mirror_cmds+=(-n "${v%%|*}" --prepare "rm -f $work/mirror$i/big.bin"
    "cd $work/mirror$i && $work/build$i/kandrelo -u $url >/dev/null")
  i=$((i + 1))
done
hyperfine --warmup 1 --runs "$runs" --export-json "$work/verify.json" "${verify_cmds[@]}"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/mirror.json" "${mirror_cmds[@]}"
# From the disk rather than the page cache, where the read-ahead hint can matter; only
# where this user may drop the caches.
cold_json=""
if (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  cold_cmds=()
  for ((k = 0; k < ${#verify_cmds[@]}; k += 3)); do
    cold_cmds+=("${verify_cmds[k]}" "${verify_cmds[k + 1]}" --prepare
      "sync; echo 3 >/proc/sys/vm/drop_caches" "${verify_cmds[k + 2]}")
  done
  hyperfine --runs "$runs" --export-json "$work/cold.json" "${cold_cmds[@]}"
  cold_json="$work/cold.json"
fi

mkdir -p "$results"
python3 - "$work/verify.json" "$work/mirror.json" "$mib" "$runs" "$cold_json" >"$results/tuning.md" <<'PY'
import json, statistics, sys, datetime
verify, mirror = (json.load(open(p))["results"] for p in sys.argv[1:3])
mib, runs = sys.argv[3], sys.argv[4]
cold = json.load(open(sys.argv[5]))["results"] if sys.argv[5] else [None] * len(verify)
print(f"Buffer sizes, `bash bench/tuning.sh`, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, "
      f"{mib} MiB file, {runs} runs each, medians in seconds:\n")
print("| variant | verify present file | mirror afresh | verify, cold cache |")
print("|---|---:|---:|---:|")
for v, m, c in zip(verify, mirror, cold):
    cold_s = f"{statistics.median(c['times']):.3f}" if c else "n/a"
    print(f"| {v['command']} | {statistics.median(v['times']):.3f} | "
          f"{statistics.median(m['times']):.3f} | {cold_s} |")
PY
cat "$results/tuning.md"
