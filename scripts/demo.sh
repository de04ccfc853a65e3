#!/usr/bin/env bash
# Builds kandrelo and mirrors the sample directory from a local nginx into ./demo.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/deps.sh
# A minimal libcurl of our own, as the tests and the release use (scripts/native-curl.sh).
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKANDRELO_STATIC_CURL=ON \
  -DCMAKE_PREFIX_PATH="$(bash scripts/native-curl.sh)" >/dev/null
cmake --build build -j"$(nproc)" --target kandrelo

run="$(mktemp -d)"
mkdir -p "$run/root"
ln -s "$top/sample" "$run/root/dl"
source scripts/local-nginx.sh
trap 'stop_local_nginx; rm -rf "$run"' EXIT
start_local_nginx "$run/nginx" "$run/root"
port=$nginx_port

mkdir -p demo
cd demo
echo "== first run: everything is fetched"
"$top/build/kandrelo" -u "http://127.0.0.1:$port/dl/" || echo "exit status $?"
echo
echo "== second run after damaging notes.txt: it is repaired, exit status 5"
echo "damaged" >notes.txt
"$top/build/kandrelo" -d -u "http://127.0.0.1:$port/dl/" || echo "exit status $?"
echo
echo "The mirrored files are in $top/demo."
