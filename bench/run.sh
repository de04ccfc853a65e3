#!/usr/bin/env bash
# kandrelo's benchmark suite: kandrelo side by side with curl, wget, aria2c, md5sum and
# openssl doing the same work, against a private nginx on loopback (plain HTTP, and HTTPS
# with HTTP/2 for the large file), timed with hyperfine; the full suite also runs the
# wide-area case of bench/wan.sh.
#
#   bash bench/run.sh [--quick] [--publish] [--profile]
#
#   --quick    small smoke version (64 MiB instead of 1 GiB, 200 instead of 2,000 files,
#              2,000/20,000 instead of 20,000/200,000 manifest entries); also BENCH_SCALE=quick
#   --publish  also write docs/benchmarks.md and docs/benchmarks.png (full suite only)
#   --profile  also profile kandrelo on reduced cases: callgrind (valgrind) and system call
#              counts (perf), where those are installed
#
# Environment: KANDRELO_BIN (default: build/kandrelo, built when missing), BENCH_RUNS and
# BENCH_WARMUP (hyperfine's --runs and --warmup), BENCH_TMPDIR (where the scratch
# directory goes; the full suite needs about 3.5 GiB there, default /tmp).
# Results go to bench/results/: results.md, ratios.png, hyperfine's JSON and CSV exports.
# These are benchmarks, not tests: nothing here is part of CTest.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench="$top/bench"
results="$bench/results"
cmdline="bash bench/run.sh${*:+ $*}"

usage() { sed -n '2,19s/^# \{0,1\}//p' "$0"; }

quick=0 publish=0 profile=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --publish) publish=1 ;;
    --profile) profile=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done
[ "${BENCH_SCALE:-}" = quick ] && quick=1
if [ "$quick" = 1 ] && [ "$publish" = 1 ]; then
  echo "run.sh: --publish records a full run; leave out --quick and BENCH_SCALE=quick" >&2
  exit 2
fi

if [ "$quick" = 1 ]; then
  scale=quick big_mib=64 small_n=200 scale_a=2000 scale_b=20000 runs=3 warmup=1 need_mib=400
else
  scale=full big_mib=1024 small_n=2000 scale_a=20000 scale_b=200000 runs=10 warmup=2 need_mib=3600
fi
runs=${BENCH_RUNS:-$runs}
warmup=${BENCH_WARMUP:-$warmup}
small_kib=4        # size of each file of the small-file sets
scale_file_b=1024  # size of each file of the scale sets
damaged_every=10   # repair: every tenth file is damaged
rss_reps=3         # peak memory: the largest of this many runs

log() { printf '\n== %s\n' "$*"; }
die() { echo "run.sh: $*" >&2; exit 1; }

# ---------------------------------------------------------------------------- tools
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
declare -A package_of=([hyperfine]=hyperfine [aria2c]=aria2 [gnuplot]=gnuplot-nox [wget]=wget
                       [curl]=curl [md5sum]=coreutils [openssl]=openssl [nginx]=nginx-light
                       [/usr/bin/time]=time)
missing=()
for tool in "${!package_of[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || missing+=("${package_of[$tool]}")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  # nginx-light starts the system-wide service; the suite runs its own.
  case " ${missing[*]} " in *" nginx-light "*) $sudo service nginx stop >/dev/null 2>&1 || true ;; esac
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

kandrelo_src=${KANDRELO_BIN:-$top/build/kandrelo}
if [ ! -x "$kandrelo_src" ]; then
  [ -z "${KANDRELO_BIN:-}" ] || die "KANDRELO_BIN=$KANDRELO_BIN is not an executable"
  log "building kandrelo"
  (cd "$top" && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j2)
fi

# Loopback only: no proxy and no user configuration may change what the peers do.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export LC_ALL=C

# ---------------------------------------------------------------------------- scratch
scratch_parent=${BENCH_TMPDIR:-/tmp}
avail_mib=$(df -Pm "$scratch_parent" | awk 'NR == 2 { print $4 }')
[ "$avail_mib" -ge "$need_mib" ] ||
  die "$scratch_parent has $avail_mib MiB free; the $scale suite needs about $need_mib MiB"
S=$(mktemp -d "$scratch_parent/kandrelo-bench.XXXXXX")
source "$top/scripts/local-nginx.sh"
cleanup() {
  stop_local_nginx
  rm -rf "$S"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The binary is copied, so a rebuild in the tree during the run changes nothing.
K="$S/kandrelo"
cp "$kandrelo_src" "$K"
# Where the binary came from, as things stood when it was copied.
binary_built=$(date -u -r "$kandrelo_src" '+%Y-%m-%d %H:%M:%S UTC')
binary_sum=$(sha256sum "$K" | cut -c1-16)
git_rev=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
git_note=""
git -C "$top" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null ||
  git_note="; src/ or CMakeLists.txt had uncommitted changes"
newest_src=$(find "$top/src" "$top/CMakeLists.txt" -type f -newer "$kandrelo_src" 2>/dev/null | head -n 1 || true)
[ -z "$newest_src" ] || git_note="$git_note; some source is newer than the binary"
raw="$S/raw"            # hyperfine exports and measurements of this run
www="$S/www/dl"         # what nginx serves
work="$S/work"          # the directories the tools work in
lists="$S/lists"        # url lists and curl configurations
mkdir -p "$raw" "$www" "$work" "$lists"
started=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
run_id=$(date -u '+%Y%m%dT%H%M%SZ')
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------------------- fixtures
log "building the fixture trees in $S ($scale: ${big_mib} MiB, $small_n x ${small_kib} KiB, $scale_a and $scale_b entries)"
manifest_of() { # directory, then file names on stdin: writes directory/md5sums.md5
  (cd "$1" && xargs md5sum -- >md5sums.md5)
}
mkdir -p "$www/big" "$www/small" "$www/verify" "$www/scale-a" "$www/scale-b"
head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$www/big/big.bin"
echo big.bin | manifest_of "$www/big"
head -c "$((small_n * small_kib * 1024))" /dev/urandom |
  (cd "$www/small" && split -b "$((small_kib * 1024))" -d -a 5 --additional-suffix=.dat - f)
(cd "$www/small" && printf '%s\n' f*.dat) | manifest_of "$www/small"

# verify: the large file and the small files, all present and valid.
ln "$www/big/big.bin" "$www/verify/"
find "$www/small" -name 'f*.dat' -exec ln -t "$www/verify" {} +
cat "$www/big/md5sums.md5" "$www/small/md5sums.md5" >"$www/verify/md5sums.md5"
mkdir "$work/verify"
find "$www/verify" -name '*.dat' -exec ln -t "$work/verify" {} +
ln "$www/verify/big.bin" "$work/verify/"
cp "$www/verify/md5sums.md5" "$work/verify/"

# verify-mid: files of 256 KiB, present and valid, which the digest threads share out.
mkdir -p "$www/mid" "$work/verify-mid"
head -c "$((small_n * 256 * 1024))" /dev/urandom |
  (cd "$www/mid" && split -b "$((256 * 1024))" -d -a 5 --additional-suffix=.dat - m)
(cd "$www/mid" && printf '%s\n' m*.dat) | manifest_of "$www/mid"
find "$www/mid" -name 'm*.dat' -exec ln -t "$work/verify-mid" {} +
cp "$www/mid/md5sums.md5" "$work/verify-mid/"

# repair: real copies (never links: they are rewritten), and the damaged versions
# of every tenth file, of the same size, that each timed run starts from.
mkdir "$S/damaged"
i=0
while read -r _ name; do
  if [ $((i % damaged_every)) -eq 0 ]; then
    head -c "$((small_kib * 1024))" /dev/urandom >"$S/damaged/$name"
  fi
  i=$((i + 1))
done <"$www/small/md5sums.md5"
damaged_n=$(find "$S/damaged" -type f | wc -l)
for tool in kandrelo peer; do
  mkdir "$work/repair-$tool"
  cp "$www/small/"f*.dat "$work/repair-$tool/"
done

# scale: many small files, present and valid; the smaller set is a prefix of the larger.
mkdir "$work/scale-b" "$work/scale-a"
head -c "$((scale_b * scale_file_b))" /dev/urandom |
  (cd "$work/scale-b" && split -b "$scale_file_b" -d -a 6 --additional-suffix=.dat - s)
(cd "$work/scale-b" && printf '%s\n' s*.dat) | manifest_of "$work/scale-b"
awk -v n="$scale_a" 'NR <= n' "$work/scale-b/md5sums.md5" >"$work/scale-a/md5sums.md5"
(cd "$work/scale-b" && printf '%s\n' s*.dat | awk -v n="$scale_a" 'NR <= n' | xargs ln -t "$work/scale-a")
cp "$work/scale-a/md5sums.md5" "$www/scale-a/"
cp "$work/scale-b/md5sums.md5" "$www/scale-b/"
verify_bytes=$(du -cb --apparent-size "$www/verify/big.bin" "$www/small/"f*.dat | tail -n 1 | cut -f1)

# ---------------------------------------------------------------------------- nginx
log "starting nginx on loopback"
# HTTPS with HTTP/2 too, under a certificate of the run's own.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kandrelo bench" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$S/key.pem" -out "$S/cert.pem" 2>/dev/null ||
  die "openssl could not make a certificate"
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_local_nginx "$S/nginx" "$S/www" "sendfile on; tcp_nopush on;
  keepalive_timeout 300s; keepalive_requests 1000000;
  server { listen 127.0.0.1:$tls_port ssl http2; root $S/www;
           ssl_certificate $S/cert.pem; ssl_certificate_key $S/key.pem; }" ||
  die "nginx did not start"
port=$nginx_port
base="http://127.0.0.1:$port/dl"
tls_base="https://127.0.0.1:$tls_port/dl"
echo "nginx (pid $nginx_pid) serves $S/www at http://127.0.0.1:$port/ and https://127.0.0.1:$tls_port/"

# The peers' lists name the checksum list first, as kandrelo fetches it first.
{
  printf 'url = "%s/small/md5sums.md5"\noutput = "md5sums.md5"\n' "$base"
  awk -v b="$base/small/" '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", b, $2, $2 }' \
    "$www/small/md5sums.md5"
} >"$lists/small.curl"
{
  echo "$base/small/md5sums.md5"
  awk -v b="$base/small/" '{ print b $2 }' "$www/small/md5sums.md5"
} >"$lists/small.urls"

# ---------------------------------------------------------------------------- timing
# bench CASE: one hyperfine run; arguments are triples NAME PREPARE COMMAND, kandrelo
# first. Medians land in $raw/medians.tsv as: case, name, median, min, max, user, system.
bench() {
  local case=$1
  shift
  local args=() prepared=0 i
  for ((i = 2; i <= $#; i += 3)); do [ -z "${!i}" ] || prepared=1; done
  while [ $# -gt 0 ]; do
    args+=(-n "$1")
    # hyperfine pairs --prepare options with the commands in order: all or none
    [ "$prepared" = 0 ] || args+=(--prepare "${2:-true}")
    args+=("$3")
    shift 3
  done
  log "case $case"
  hyperfine --style basic --warmup "$warmup" --runs "$runs" \
    --export-json "$raw/$case.json" --export-csv "$raw/$case.csv" "${args[@]}"
  awk -F, -v c="$case" 'NR > 1 { print c "\t" $1 "\t" $4 "\t" $7 "\t" $8 "\t" $5 "\t" $6 }' \
    "$raw/$case.csv" >>"$raw/medians.tsv"
}
: >"$raw/medians.tsv"
: >"$raw/checks.txt"
check_dir() { # NAME DIR: every listed file of DIR is present and valid afterwards
  if (cd "$2" && md5sum -c --quiet md5sums.md5 >/dev/null 2>&1); then
    echo "ok: $1" >>"$raw/checks.txt"
  else
    echo "FAILED: $1 left $2 incomplete" | tee -a "$raw/checks.txt" >&2
    exit 1
  fi
}

bench verify \
  kandrelo "" "cd $work/verify && $K -u $base/verify/ >/dev/null" \
  "md5sum -c" "" "cd $work/verify && md5sum -c md5sums.md5 >/dev/null" \
  "openssl dgst -md5" "" "cd $work/verify && openssl dgst -md5 big.bin f*.dat >/dev/null"

bench verify-mid \
  kandrelo "" "cd $work/verify-mid && $K -u $base/mid/ >/dev/null" \
  "md5sum -c" "" "cd $work/verify-mid && md5sum -c md5sums.md5 >/dev/null"

fresh() { echo "rm -rf $work/$1 && mkdir $work/$1"; }
bench small \
  kandrelo "$(fresh small-kandrelo)" \
  "cd $work/small-kandrelo && $K -u $base/small/ >/dev/null" \
  "curl -K + md5sum -c" "$(fresh small-curl)" \
  "cd $work/small-curl && curl -q -sS --fail -K $lists/small.curl && md5sum -c md5sums.md5 >/dev/null" \
  "wget -i + md5sum -c" "$(fresh small-wget)" \
  "cd $work/small-wget && wget --no-config -q -i $lists/small.urls && md5sum -c md5sums.md5 >/dev/null" \
  "aria2c -j1 + md5sum -c" "$(fresh small-aria2c)" \
  "cd $work/small-aria2c && aria2c --no-conf -q -j1 -i $lists/small.urls && md5sum -c md5sums.md5 >/dev/null"
for tool in kandrelo curl wget aria2c; do check_dir "small mirror by $tool" "$work/small-$tool"; done

bench repair \
  kandrelo "cp $S/damaged/* $work/repair-kandrelo/" \
  "cd $work/repair-kandrelo && $K -u $base/small/ >/dev/null; test \$? -eq 5" \
  "md5sum -c + curl -K + md5sum -c" "cp $S/damaged/* $work/repair-peer/" \
  "cd $work/repair-peer && sh $bench/peer-repair.sh $base/small/ >/dev/null"
for tool in kandrelo peer; do check_dir "repair by $tool" "$work/repair-$tool"; done

bench large \
  kandrelo "$(fresh large-kandrelo)" \
  "cd $work/large-kandrelo && $K -u $base/big/ >/dev/null" \
  "curl -o + md5sum -c" "$(fresh large-curl)" \
  "cd $work/large-curl && curl -q -sS --fail -o md5sums.md5 $base/big/md5sums.md5 -o big.bin $base/big/big.bin && md5sum -c md5sums.md5 >/dev/null" \
  "curl -o" "$(fresh large-curl-alone)" \
  "cd $work/large-curl-alone && curl -q -sS --fail -o md5sums.md5 $base/big/md5sums.md5 -o big.bin $base/big/big.bin"
for tool in kandrelo curl; do check_dir "large mirror by $tool" "$work/large-$tool"; done
rm -rf "$work/large-curl" "$work/large-curl-alone"

bench large-tls \
  kandrelo "$(fresh large-tls-kandrelo)" \
  "cd $work/large-tls-kandrelo && SSL_CERT_FILE=$S/cert.pem $K -u $tls_base/big/ >/dev/null" \
  "curl --http2 -o" "$(fresh large-tls-curl)" \
  "cd $work/large-tls-curl && curl -q -sS --fail --http2 --cacert $S/cert.pem -o md5sums.md5 $tls_base/big/md5sums.md5 -o big.bin $tls_base/big/big.bin"
check_dir "large mirror over HTTPS by kandrelo" "$work/large-tls-kandrelo"
rm -rf "$work/large-tls-kandrelo" "$work/large-tls-curl"

bench scale-a \
  kandrelo "" "cd $work/scale-a && $K -u $base/scale-a/ >/dev/null" \
  "md5sum -c" "" "cd $work/scale-a && md5sum -c md5sums.md5 >/dev/null"
bench scale-b \
  kandrelo "" "cd $work/scale-b && $K -u $base/scale-b/ >/dev/null" \
  "md5sum -c" "" "cd $work/scale-b && md5sum -c md5sums.md5 >/dev/null"

# ---------------------------------------------------------------------------- wide area
# The wide-area case has a relay and a server of its own (bench/wan.sh).
if [ "$quick" = 0 ]; then
  log "wide area: bench/wan.sh"
  KANDRELO_BIN="$K" bash "$bench/wan.sh" 3 || die "bench/wan.sh failed"
  cp "$results/wan.md" "$results/wan.png" "$raw/"
fi

# ---------------------------------------------------------------------------- memory
# Peak resident memory (GNU time's %M, KiB): the largest of a few runs.
log "peak memory"
peak_rss() { # DIR PREPARE COMMAND...: prints the largest %M of $rss_reps runs
  local dir=$1 prepare=$2 best=0 kib
  shift 2
  for _ in $(seq "$rss_reps"); do
    [ -z "$prepare" ] || sh -c "$prepare"
    (cd "$dir" && /usr/bin/time -f %M -o "$raw/rss.one" "$@" >/dev/null 2>&1) || {
      local st=$?
      [ "$st" -eq 5 ] || die "peak memory run failed ($st): $*"
    }
    kib=$(tail -n 1 "$raw/rss.one")
    [ "$kib" -gt "$best" ] && best=$kib
  done
  echo "$best"
}
: >"$raw/rss.tsv"
rss() { # LABEL TOOL KIB
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$raw/rss.tsv"
  printf '%-40s %-14s %8s KiB\n' "$1" "$2" "$3"
}
rss "mirror the ${big_mib} MiB file" kandrelo \
  "$(peak_rss "$work/large-kandrelo" "$(fresh large-kandrelo)" "$K" -u "$base/big/")"
rss "mirror the ${big_mib} MiB file" "curl -o" \
  "$(peak_rss "$work/large-kandrelo" "$(fresh large-kandrelo)" curl -q -sS --fail -o big.bin "$base/big/big.bin")"
rss "mirror the ${big_mib} MiB file" "md5sum" \
  "$(peak_rss "$work/large-kandrelo" "" md5sum big.bin)"
rm -rf "$work/large-kandrelo"
rss "verify a ${scale_a}-line manifest" kandrelo "$(peak_rss "$work/scale-a" "" "$K" -u "$base/scale-a/")"
rss "verify a ${scale_a}-line manifest" "md5sum -c" "$(peak_rss "$work/scale-a" "" md5sum -c md5sums.md5)"
rss "verify a ${scale_b}-line manifest" kandrelo "$(peak_rss "$work/scale-b" "" "$K" -u "$base/scale-b/")"
rss "verify a ${scale_b}-line manifest" "md5sum -c" "$(peak_rss "$work/scale-b" "" md5sum -c md5sums.md5)"
rss "mirror $small_n small files" kandrelo \
  "$(peak_rss "$work/small-kandrelo" "$(fresh small-kandrelo)" "$K" -u "$base/small/")"

# The MD5 speed of one core, without any file reading: openssl's own measurement.
log "MD5 speed of one core (openssl speed)"
md5_kbs=$(openssl speed -seconds 3 -bytes 1048576 -evp md5 2>/dev/null |
  awk '$1 == "md5" { v = $NF; sub(/k$/, "", v); print v }' | tail -n 1)
echo "md5: ${md5_kbs:-?} kB/s (1 MiB blocks)"

# ---------------------------------------------------------------------------- profile
# Where kandrelo's time goes, on reduced cases of the same trees: user-space instructions
# under callgrind, and system calls counted by perf's tracepoints where the kernel lets us.
profile_txt=""
if [ "$profile" = 1 ]; then
  profile_txt="$raw/profile.txt"
  : >"$profile_txt"
  cg_mib=$((big_mib < 64 ? big_mib : 64))
  mkdir -p "$www/cg-large" "$work/cg-verify"
  head -c "$((cg_mib * 1024 * 1024))" "$www/big/big.bin" >"$www/cg-large/slice.bin"
  echo slice.bin | manifest_of "$www/cg-large"
  ln "$www/cg-large/slice.bin" "$work/cg-verify/"
  if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    log "profiling kandrelo under callgrind"
    tidy() {
      sed -E 's/  +/ /g; s#\[/usr/lib/x86_64-linux-gnu/([^]]*)\]#[\1]#; s#\[[^]]*/kandrelo\]#[kandrelo]#;
              s#std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >#std::string#g;
              s#std::basic_string_view<char, std::char_traits<char> >#std::string_view#g'
    }
    cg_case() { # NAME DIR PREPARE URL
      local out="$raw/callgrind.${1// /-}"
      [ -z "$3" ] || sh -c "$3"
      (cd "$2" && valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$K" -u "$4" >/dev/null 2>"$out.log") || [ $? -eq 5 ]
      {
        echo "#### callgrind: $1"
        echo
        echo '```'
        callgrind_annotate --inclusive=no "$out" 2>/dev/null |
          awk '/PROGRAM TOTALS/ { print; next }
               /^-+$/ { rule++; next } rule >= 3 && NF { print; if (++n == 10) exit }' | tidy || true
        echo '```'
        echo
      } >>"$profile_txt"
    }
    cg_case "verify one ${cg_mib} MiB file" "$work/cg-verify" "" "$base/cg-large/"
    cg_case "fresh mirror of one ${cg_mib} MiB file" "$work/cg-large" "$(fresh cg-large)" "$base/cg-large/"
    cg_case "fresh mirror of $small_n x $small_kib KiB" "$work/cg-small" "$(fresh cg-small)" "$base/small/"
    cg_case "verify a ${scale_a}-line manifest" "$work/scale-a" "" "$base/scale-a/"
  else
    echo "valgrind is not installed: no callgrind profile" >&2
  fi
  if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
    log "counting system calls with perf"
    sc_events=(-e raw_syscalls:sys_enter)
    for sc in newstat newfstatat statx newfstat openat read write close fadvise64 lseek \
      rt_sigprocmask rename renameat2 unlink getrandom socket connect sendto recvfrom poll \
      ppoll fcntl getsockopt setsockopt mmap munmap brk clock_gettime; do
      [ -d "/sys/kernel/tracing/events/syscalls/sys_enter_$sc" ] ||
        [ -d "/sys/kernel/debug/tracing/events/syscalls/sys_enter_$sc" ] || continue
      sc_events+=(-e "syscalls:sys_enter_$sc")
    done
    sc_count() { # OUT DIR PREPARE COMMAND: counts of the command's system calls, CSV
      [ -z "$3" ] || sh -c "$3"
      (cd "$2" && perf stat -x, -o "$1" "${sc_events[@]}" -- sh -c "$4" >/dev/null 2>&1) || true
    }
    sc_table() { # TITLE ENTRIES CSV-A NAME-A CSV-B NAME-B
      {
        echo "#### system calls: $1 (per entry: divided by $2)"
        echo
        echo "| system call | $4 | per entry | $6 | per entry |"
        echo "|---|---:|---:|---:|---:|"
        awk -F, -v n="$2" 'FNR == 1 { f++ } /^[0-9]/ { e = $3; sub(/^(raw_)?syscalls:sys_enter_?/, "", e)
               if (e == "") e = "all"; v[f, e] = $1; seen[e] = 1; if (f == 1) order[++k] = e }
             END { for (i = 1; i <= k; i++) { e = order[i]; a = v[1, e] + 0; b = v[2, e] + 0
                     if (e != "all" && a < n / 10 && b < n / 10) continue
                     printf "| %s | %d | %.2f | %d | %.2f |\n", e, a, a / n, b, b / n } }' "$3" "$5"
        echo
      } >>"$profile_txt"
    }
    sc_count "$raw/sc.verify.k" "$work/scale-a" "" "$K -u $base/scale-a/"
    sc_count "$raw/sc.verify.m" "$work/scale-a" "" "md5sum -c md5sums.md5"
    sc_table "verify a ${scale_a}-line manifest" "$scale_a" "$raw/sc.verify.k" kandrelo \
      "$raw/sc.verify.m" "md5sum -c"
    sc_count "$raw/sc.small.k" "$work/cg-small" "$(fresh cg-small)" "$K -u $base/small/"
    sc_count "$raw/sc.small.c" "$work/cg-small" "$(fresh cg-small)" \
      "curl -q -sS --fail -K $lists/small.curl && md5sum -c md5sums.md5"
    sc_table "fresh mirror of $small_n x $small_kib KiB" "$small_n" "$raw/sc.small.k" kandrelo \
      "$raw/sc.small.c" "curl -K + md5sum -c"
  else
    echo "perf cannot count system calls here: no system call counts" >&2
  fi
  cat "$profile_txt"
fi

# ---------------------------------------------------------------------------- report
finished=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
log "writing the report"
cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem_total=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
kandrelo_version=$("$K" -V 2>&1 | sed -n 's/^Version: *//p' | head -n 1)
v_curl=$(curl --version | head -n 1 | cut -d' ' -f1-2)
v_wget=$(wget --version | head -n 1 | cut -d' ' -f1-3)
v_aria2=$(aria2c --version | head -n 1)
v_md5sum=$(md5sum --version | head -n 1)
v_openssl=$(openssl version | cut -d' ' -f1-2)
v_nginx=$("$nginx_bin" -v 2>&1 | sed 's/^nginx version: nginx\///')
v_hyperfine=$(hyperfine --version)
v_gnuplot=$(gnuplot --version)

median_of() { awk -F'\t' -v c="$1" -v n="$2" '$1 == c && $2 == n { print $3 }' "$raw/medians.tsv"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
rss_of() { awk -F'\t' -v l="$1" -v t="$2" '$1 == l && $2 == t { print $3 }' "$raw/rss.tsv"; }

# The comparisons: case, peer, label, target (at most; 0 for none).
comparisons=(
  "verify|md5sum -c|verify / md5sum -c|1.0"
  "verify|openssl dgst -md5|verify / openssl dgst -md5|1.05"
  "small|curl -K + md5sum -c|small mirror / curl -K|1.0"
  "small|wget -i + md5sum -c|small mirror / wget -i|1.0"
  "small|aria2c -j1 + md5sum -c|small mirror / aria2c -j1|0"
  "verify-mid|md5sum -c|verify ${small_n} x 256 KiB / md5sum -c|0.60"
  "large|curl -o + md5sum -c|large mirror / curl -o + md5sum|1.05"
  "large|curl -o|large mirror / curl -o alone|1.10"
  "large-tls|curl --http2 -o|large mirror over HTTPS, HTTP/2 / curl -o alone|1.10"
  "repair|md5sum -c + curl -K + md5sum -c|repair / md5sum+curl|0"
  "scale-a|md5sum -c|${scale_a} entries / md5sum -c|0"
  "scale-b|md5sum -c|${scale_b} entries / md5sum -c|0"
)
: >"$raw/ratios.dat"
for c in "${comparisons[@]}"; do
  IFS='|' read -r case peer label target <<<"$c"
  r=$(ratio "$(median_of "$case" kandrelo)" "$(median_of "$case" "$peer")")
  printf '"%s" %s %s\n' "$label" "$r" "$target" >>"$raw/ratios.dat"
done
ratio_of() { awk -v l="$1" -F'"' '$2 == l { split($3, f, " "); print f[1] }' "$raw/ratios.dat"; }

verdict() { # RATIO LIMIT [strict]: met / missed by N %
  [ -n "$1" ] || { echo "**not measured**"; return; }
  awk -v r="$1" -v l="$2" -v s="${3:-}" 'BEGIN {
    ok = (s == "strict") ? (r < l) : (r <= l)
    if (ok) printf "met (%.0f %% under)", (1 - r / l) * 100
    else printf "**missed by %.1f %%**", (r / l - 1) * 100 }'
}
rss_verdict() { # KIB LIMIT_KIB
  awk -v k="$1" -v l="$2" 'BEGIN {
    if (k <= l) printf "met (%.1f MiB)", k / 1024
    else printf "**missed by %.1f MiB (%.0f %%)**", (k - l) / 1024, (k / l - 1) * 100 }'
}

bytes_label() { awk -v b="$1" 'BEGIN { printf "%.0f MiB", b / 1048576 }'; }
md="$raw/results.md"
{
  echo "# kandrelo benchmarks"
  echo
  echo "Run \`$run_id\`: \`$cmdline\`, $scale suite, $started to $finished, on this machine."
  echo "hyperfine $warmup warm-up and $runs timed runs per command; the figures are medians."
  echo "The machine is shared and noisy: seconds are comparable only within one run, so the"
  echo "columns to read are the ratios kandrelo / peer (below 1: kandrelo is faster)."
  echo "Every file is in the page cache: the timings measure the programs, not the disk."
  echo
  echo "Reproduce with \`bash bench/run.sh\` (\`--quick\` for a smoke run, \`--publish\` to"
  echo "rewrite this page); each variant starts from the same state through hyperfine's"
  echo "\`--prepare\`, and afterwards every mirrored directory is checked with \`md5sum -c\`."
  echo
  echo "![ratios kandrelo / peer](@CHART@)"
  echo
  echo "## Machine and versions"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| CPU | $cpu_model, $(nproc) cores (nproc) |"
  echo "| memory | $mem_total |"
  echo "| system | $(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r) |"
  echo "| load average (1, 5, 15 min) | $load_start at the start, $load_end at the end |"
  echo "| kandrelo | $kandrelo_version; binary \`${kandrelo_src#"$top"/}\` built $binary_built, sha256 $binary_sum…; tree at commit $git_rev when the run started$git_note |"
  echo "| peers | $v_curl, $v_wget, $v_aria2, $v_md5sum, $v_openssl |"
  echo "| server | nginx $v_nginx on 127.0.0.1 (sendfile on, access log off, one connection kept alive) |"
  echo "| tools | $v_hyperfine, GNU time $(dpkg-query -W -f='${Version}' time 2>/dev/null || echo "(version unknown)"), $v_gnuplot |"
  echo
  echo "## Timings"
  echo
  echo "| case | command | median s | min s | max s | user s (mean) | system s (mean) | kandrelo / this | same, CPU time |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  while IFS=$'\t' read -r case name med mn mx usr sys; do
    k=$(median_of "$case" kandrelo)
    kcpu=$(awk -F'\t' -v c="$case" '$1 == c && $2 == "kandrelo" { print $6 + $7 }' "$raw/medians.tsv")
    if [ "$name" = kandrelo ]; then r="—" rc="—"; else
      r=$(ratio "$k" "$med")
      rc=$(ratio "$kcpu" "$(awk -v u="$usr" -v s="$sys" 'BEGIN { print u + s }')")
    fi
    case $case in
      verify) what="verify: ${big_mib} MiB + $small_n × $small_kib KiB present" ;;
      verify-mid) what="verify: $small_n × 256 KiB present" ;;
      small) what="fresh mirror: $small_n × $small_kib KiB" ;;
      large) what="fresh mirror: 1 × ${big_mib} MiB" ;;
      large-tls) what="fresh mirror: 1 × ${big_mib} MiB over HTTPS (HTTP/2)" ;;
      repair) what="repair: $damaged_n of $small_n damaged" ;;
      scale-a) what="scale: $scale_a × ${scale_file_b} B present" ;;
      scale-b) what="scale: $scale_b × ${scale_file_b} B present" ;;
      *) what=$case ;;
    esac
    printf '| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %s | %s |\n' \
      "$what" "$name" "$med" "$mn" "$mx" "$usr" "$sys" "$r" "$rc"
  done <"$raw/medians.tsv"
  echo
  echo "\"kandrelo / this\" divides the medians of the elapsed times, which the targets use;"
  echo "\"same, CPU time\" divides the mean user + system times of the same runs, which"
  echo "waiting for a core on a busy machine does not inflate."
  echo
  echo "Commands, each run in its own directory (\`URL\` is \`http://127.0.0.1:PORT/dl/<set>/\`):"
  echo
  echo "- kandrelo: \`kandrelo -u URL >/dev/null\` (in repair its status is 5, as a mismatch was seen)."
  echo "- verify peers: \`md5sum -c md5sums.md5\` and \`openssl dgst -md5 big.bin f*.dat\`, on the"
  echo "  files kandrelo checks (these two do not fetch the checksum list; kandrelo does)."
  echo "- small-file mirror peers fetch the checksum list and every file, one connection"
  echo "  reused, then run \`md5sum -c md5sums.md5\`: \`curl -K list\` (url/output pairs),"
  echo "  \`wget -q -i urls\`, \`aria2c -q -j1 -i urls\`; each starts from an empty directory."
  echo "- large-file mirror peer: \`curl -o md5sums.md5 URL/md5sums.md5 -o big.bin URL/big.bin\`"
  echo "  then \`md5sum -c md5sums.md5\`, from an empty directory."
  echo "- repair peer (\`bench/peer-repair.sh\`): fetch the list, \`md5sum -c\`, fetch the failed"
  echo "  files with \`curl -K\`, check them again; the damaged files are put back before each run."
  echo
  echo "## Targets"
  echo
  echo "| target | measured | verdict |"
  echo "|---|---:|---|"
  r=$(ratio_of "verify / md5sum -c")
  echo "| verify ≤ 1.0 × \`md5sum -c\` | $r | $(verdict "$r" 1.0) |"
  r=$(ratio_of "verify / openssl dgst -md5")
  echo "| aim: verify within 5 % of \`openssl dgst -md5\` | $r | $(verdict "$r" 1.05) |"
  if [ -n "${md5_kbs:-}" ]; then
    lim=$(awk -v b="$verify_bytes" -v k="$md5_kbs" 'BEGIN { printf "%.3f", b / (k * 1000) }')
    kv=$(median_of verify kandrelo)
    echo "| (for reference) MD5 of the same $(bytes_label "$verify_bytes") at \`openssl speed\`'s $(awk -v k="$md5_kbs" 'BEGIN { printf "%.0f", k / 1024 }') MiB/s: $lim s | $(ratio "$kv" "$lim") | — |"
  fi
  r=$(ratio_of "small mirror / curl -K")
  echo "| small-file mirror ≤ 1.0 × \`curl -K\` + \`md5sum -c\` | $r | $(verdict "$r" 1.0) |"
  r=$(ratio_of "small mirror / wget -i")
  echo "| small-file mirror faster than \`wget -i\` + \`md5sum -c\` | $r | $(verdict "$r" 1.0 strict) |"
  r=$(ratio_of "large mirror / curl -o + md5sum")
  echo "| large-file mirror ≤ 1.05 × \`curl -o\` + \`md5sum\` | $r | $(verdict "$r" 1.05) |"
  r=$(ratio_of "large mirror / curl -o alone")
  echo "| large-file mirror ≤ 1.10 × \`curl -o\` alone | $r | $(verdict "$r" 1.10) |"
  r=$(ratio_of "large mirror over HTTPS, HTTP/2 / curl -o alone")
  echo "| large-file mirror over HTTPS (HTTP/2) ≤ 1.10 × \`curl --http2 -o\` alone | $r | $(verdict "$r" 1.10) |"
  r=$(ratio_of "verify ${small_n} x 256 KiB / md5sum -c")
  echo "| verify ${small_n} × 256 KiB ≤ 0.60 × \`md5sum -c\` | $r | $(verdict "$r" 0.60) |"
  k=$(rss_of "mirror the ${big_mib} MiB file" kandrelo)
  echo "| peak RSS ≤ 16 MiB, mirroring the ${big_mib} MiB file | $k KiB | $(rss_verdict "$k" 16384) |"
  k=$(rss_of "mirror $small_n small files" kandrelo)
  echo "| peak RSS ≤ 16 MiB, mirroring $small_n small files (8 transfers in flight) | $k KiB | $(rss_verdict "$k" 16384) |"
  k=$(rss_of "verify a ${scale_b}-line manifest" kandrelo)
  echo "| peak RSS ≤ 16 MiB, verifying a ${scale_b}-line manifest | $k KiB | $(rss_verdict "$k" 16384) |"
  if [ -f "$raw/wan.md" ]; then
    echo
    echo "## Wide area"
    echo
    echo "![wide area: kandrelo and its peers](@WAN@)"
    echo
    # Its own title becomes this section's; its tables follow as they are.
    tail -n +2 "$raw/wan.md" | sed 's/^# /### /'
  fi
  echo
  echo "## Scale"
  echo
  echo "| entries | kandrelo median s | µs per entry | \`md5sum -c\` median s | µs per entry | kandrelo peak RSS |"
  echo "|---:|---:|---:|---:|---:|---:|"
  for n in "$scale_a:scale-a" "$scale_b:scale-b"; do
    cnt=${n%%:*} case=${n#*:}
    km=$(median_of "$case" kandrelo) mm=$(median_of "$case" "md5sum -c")
    awk -v n="$cnt" -v k="$km" -v m="$mm" -v rss="$(rss_of "verify a ${cnt}-line manifest" kandrelo)" \
      'BEGIN { printf "| %d | %.3f | %.2f | %.3f | %.2f | %d KiB |\n", n, k, k / n * 1e6, m, m / n * 1e6, rss }'
  done
  awk -v a="$scale_a" -v b="$scale_b" -v ka="$(median_of scale-a kandrelo)" -v kb="$(median_of scale-b kandrelo)" \
    'BEGIN { printf "\nTime per entry at %d entries / at %d entries: %.2f (1.00 is exactly linear).\n", b, a, (kb / b) / (ka / a) }'
  echo
  echo "## Peak resident memory"
  echo
  echo "GNU time's \`%M\`, the largest of $rss_reps runs, in KiB."
  echo
  echo "| work | program | peak RSS KiB |"
  echo "|---|---|---:|"
  awk -F'\t' '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$raw/rss.tsv"
  if [ -n "$profile_txt" ] && [ -s "$profile_txt" ]; then
    echo
    echo "## Where kandrelo's time goes"
    echo
    echo "From \`--profile\`, on reduced cases of the same trees. Callgrind: kandrelo under"
    echo "\`valgrind --tool=callgrind\`, the top entries by own (exclusive) instruction count;"
    echo "it sees user space only (\`???:0x...\` is a function of a library without symbols)."
    echo "System calls: counted with \`perf stat\` on the kernel's system call tracepoints"
    echo "(this machine has no hardware counters), for the calls made at least once per ten entries."
    echo
    cat "$profile_txt"
  fi
  echo
  echo "## Checks"
  echo
  echo "After the timings, each mirrored or repaired directory was checked with \`md5sum -c\`:"
  echo
  sed 's/^/- /' "$raw/checks.txt"
} >"$md"

# ---------------------------------------------------------------------------- chart
term=png
terminals=$(gnuplot -e 'set terminal' 2>&1 || true)
case $terminals in *pngcairo*) term=pngcairo ;; esac
gnuplot -e "data='$raw/ratios.dat'; out='$raw/ratios.png'; term='$term'; title='kandrelo / peer, run $run_id ($scale)'" \
  "$bench/chart.gp"

# ---------------------------------------------------------------------------- output
mkdir -p "$results"
rm -rf "$results/raw"
cp -r "$raw" "$results/raw"
rm -f "$results/raw/callgrind."* "$results/raw/rss.one"
sed 's/@CHART@/ratios.png/; s/@WAN@/wan.png/' "$md" >"$results/results.md"
cp "$raw/ratios.png" "$results/ratios.png"
if [ "$publish" = 1 ]; then
  mkdir -p "$top/docs"
  sed 's/@CHART@/benchmarks.png/; s/@WAN@/wan.png/' "$md" >"$top/docs/benchmarks.md"
  cp "$raw/ratios.png" "$top/docs/benchmarks.png"
  [ ! -f "$raw/wan.png" ] || cp "$raw/wan.png" "$top/docs/wan.png"
  echo "published docs/benchmarks.md and docs/benchmarks.png"
fi
log "done: $results/results.md"
cat "$results/results.md"
