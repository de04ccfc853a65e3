#!/usr/bin/env bash
# Wide-area case: 300 files of 16 KiB behind a relay on loopback that delays each
# direction by 25 ms (a 50 ms round trip), over HTTP/1.1 and over HTTP/2 with TLS.
# kandrelo against curl -Z, wget2, aria2c and rclone at parallelism 8, each of them
# followed by md5sum -c, as kandrelo checks every digest itself.
#
#   bash bench/wan.sh [RUNS]      (default 3; the median is reported)
#
# Environment: KANDRELO_BIN (default: build/kandrelo), WAN_FILES (300), WAN_DELAY_MS (25).
# Writes bench/results/wan.md (with the timeline of one kandrelo HTTP/2 run) and wan.png.
# Loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
files=${WAN_FILES:-300}
delay=${WAN_DELAY_MS:-25}
kandrelo=${KANDRELO_BIN:-$top/build/kandrelo}
[ -x "$kandrelo" ] || { echo "wan.sh: no kandrelo at $kandrelo" >&2; exit 1; }
source "$top/scripts/local-nginx.sh"

need=()
for tool in curl wget2 aria2c rclone hyperfine openssl md5sum; do
  command -v "$tool" >/dev/null || need+=("$tool")
done
if [ ${#need[@]} -gt 0 ]; then
  pkgs=$(printf '%s\n' "${need[@]}" | sed 's/^aria2c$/aria2/' | tr '\n' ' ')
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $pkgs
fi
# Loopback only: no proxy may change what any tool does.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kandrelo-wan.XXXXXX")
relays=()
cleanup() {
  stop_local_nginx
  for p in "${relays[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- fixtures: the files, their manifest, a test authority for TLS
mkdir -p "$tmp/site"
python3 - "$tmp/site" "$files" <<'PY'
import hashlib, os, sys
root, n = sys.argv[1], int(sys.argv[2])
with open(os.path.join(root, "md5sums.md5"), "w") as m:
    for i in range(n):
        name = "f%04d.bin" % i
        data = os.urandom(16384)
        open(os.path.join(root, name), "wb").write(data)
        m.write("%s  %s\n" % (hashlib.md5(data).hexdigest(), name))
PY
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kandrelo bench" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
ca=$tmp/cert.pem

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
tls_port=$(free_port)
start_local_nginx "$tmp/nginx" "$tmp/site" "
  autoindex on;
  log_format wan '\$msec \$request_time \$connection \$server_protocol \$request_uri';
  server { listen 127.0.0.1:$tls_port ssl http2; root $tmp/site;
           access_log $tmp/nginx/access.log wan;
           ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem; }"
plain_port=$nginx_port
relay() { # TARGET_PORT: starts a delaying relay in front of it; its port in relay_port
  relay_port=$(free_port)
  python3 "$top/bench/relay.py" "$relay_port" "$1" "$delay" </dev/null >/dev/null 2>&1 &
  relays+=($!)
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && break; sleep 0.1; done
}
relay "$plain_port"; plain_relay=$relay_port
relay "$tls_port"; tls_relay=$relay_port

# ---- the tools' input lists, the manifest first as kandrelo fetches it first
names=$(echo md5sums.md5; awk '{ print $2 }' "$tmp/site/md5sums.md5")
lists() { # URL: writes urls.txt and curl.cfg for that base
  echo "$names" | sed "s|^|$1|" >"$tmp/urls.txt"
  echo "$names" | awk -v b="$1" '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", b, $0, $0 }' >"$tmp/curl.cfg"
}

results=$top/bench/results
mkdir -p "$results"
out=$results/wan.md
{
  echo "# Wide area: $files files of 16 KiB, ${delay} ms each way ($((2 * delay)) ms round trip)"
  echo
  echo "Median of $runs runs, each from an empty directory; every peer is followed by md5sum -c."
  echo
  echo "| tool | HTTP/1.1 | HTTP/2 over TLS |"
  echo "|---|---:|---:|"
} >"$out"

declare -A cell
measure() { # LABEL PROTO COMMAND: median seconds of $runs runs into cell[LABEL,PROTO]
  local label=$1 proto=$2 cmd=$3
  hyperfine --runs "$runs" --style none --export-json "$tmp/h.json" \
    --prepare "rm -rf $tmp/w && mkdir $tmp/w" "cd $tmp/w && $cmd" >/dev/null
  cell[$label,$proto]=$(python3 -c 'import json,sys; print("%.2f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$tmp/h.json")
  # Every file must have arrived whole, whatever the tool.
  (cd "$tmp/w" && md5sum --quiet -c md5sums.md5) || { echo "wan.sh: $label left a bad tree" >&2; exit 1; }
  echo "  $label $proto: ${cell[$label,$proto]} s"
}

check="md5sum --quiet -c md5sums.md5"
for proto in h1 h2; do
  if [ $proto = h1 ]; then base="http://127.0.0.1:$plain_relay/"; tls=""; else
    base="https://127.0.0.1:$tls_relay/"; tls=1; fi
  lists "$base"
  echo "== $proto via $base"
  measure kandrelo $proto "SSL_CERT_FILE=$ca $kandrelo -u $base >/dev/null"
  measure "curl -Z --parallel-max 8 -K" $proto \
    "curl -sS --fail ${tls:+--cacert $ca --http2} -Z --parallel-max 8 -K $tmp/curl.cfg && $check"
  measure "wget2 --max-threads=8 -i" $proto \
    "wget2 -q ${tls:+--ca-certificate=$ca} --no-robots --max-threads=8 -i $tmp/urls.txt && $check"
  measure "aria2c -j8 -i" $proto \
    "aria2c -q ${tls:+--ca-certificate=$ca} -j8 --allow-overwrite=true -i $tmp/urls.txt && $check"
  measure "rclone copy --transfers 8" $proto \
    "rclone copy -q ${tls:+--ca-cert $ca} --transfers 8 --http-url $base :http: . && $check"
done
: >"$results/wan.dat"
for label in kandrelo "curl -Z --parallel-max 8 -K" "wget2 --max-threads=8 -i" "aria2c -j8 -i" \
             "rclone copy --transfers 8"; do
  echo "| \`$label\` | ${cell[$label,h1]} s | ${cell[$label,h2]} s |" >>"$out"
  echo "\"${label%% *}\" ${cell[$label,h1]} ${cell[$label,h2]}" >>"$results/wan.dat"
done
if command -v gnuplot >/dev/null; then
  gnuplot -c "$top/bench/wan.gp" "$results/wan.dat" "$results/wan.png"
fi

# ---- timeline of one kandrelo run over HTTP/2: when each answer was complete at
# the server, from the moment kandrelo started.
rm -rf "$tmp/w" && mkdir "$tmp/w"
start=$(date +%s.%N)
(cd "$tmp/w" && SSL_CERT_FILE=$ca "$kandrelo" -u "https://127.0.0.1:$tls_relay/" >/dev/null)
end=$(date +%s.%N)
python3 - "$tmp/nginx/access.log" "$start" "$end" "$delay" "$files" >>"$out" <<'PY'
import sys
log, start, end, delay, n = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rows = [l.split() for l in open(log) if " HTTP/2.0 " in l]
rows = [r for r in rows if float(r[0]) >= start]
t = sorted(float(r[0]) - start for r in rows)
conns = {r[2] for r in rows}
rtt = 2 * delay / 1000.0
print()
print("Timeline of one kandrelo run over HTTP/2 (times from its start, at the server):")
print()
print("| event | s |")
print("|---|---:|")
print("| manifest answered | %.3f |" % t[0])
print("| last file answered | %.3f |" % t[-1])
print("| run over (kandrelo exited) | %.3f |" % (end - start))
print()
print("%d requests on %d connection(s). The round trips the protocol needs: TCP (1), TLS 1.3 (1),"
      " the manifest (1), the files (1 at the least): %.2f s at %d ms; kandrelo took %.2f s, %.2f s"
      " past that floor." % (len(rows), len(conns), 4 * rtt, 2 * delay, end - start, end - start - 4 * rtt))
PY
cat "$out"
