#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30). Any finding fails the script and keeps its input.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
seconds="${FUZZ_SECONDS:-30}"
CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKANDRELO_FUZZ=ON -DKANDRELO_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

work="$(mktemp -d)"
status=0
for target in gzip manifest md5_lanes options proxy signature text; do
  mkdir -p "$work/$target"
  echo "== fuzz_$target for ${seconds}s"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  if ! "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=140000 \
      -artifact_prefix="$work/$target-" -print_final_stats=1 \
      "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    echo "fuzz_$target found a fault; inputs kept in $work"
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$work/$target.log" || true
  fi
done
[ "$status" -ne 0 ] || rm -rf "$work"
exit "$status"
