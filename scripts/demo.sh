#!/usr/bin/env bash
# Builds kandrelo and mirrors the sample directory from a local nginx into ./demo.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target kandrelo

run="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$run/root"
ln -s "$top/sample" "$run/root/dl"
cat >"$run/nginx.conf" <<CONF
daemon off;
master_process off;
pid $run/nginx.pid;
error_log $run/error.log;
events {}
http {
  access_log $run/access.log;
  client_body_temp_path $run; proxy_temp_path $run; fastcgi_temp_path $run;
  uwsgi_temp_path $run; scgi_temp_path $run;
  server { listen 127.0.0.1:$port; root $run/root; }
}
CONF
nginx -c "$run/nginx.conf" -p "$run" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null; rm -rf "$run"' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done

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
