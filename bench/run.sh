#!/usr/bin/env bash
# kxappsvr beside lighttpd and nginx on loopback, in one run:
#   - static 1 KiB and 1 MiB files, keep-alive, at 1, 8 and 64 connections
#     (requests per second and p99 latency, ratios to lighttpd); lighttpd
#     runs twice, as tuned (100,000 requests a connection) and held to the 50
#     requests a connection after which kxappsvr closes one ("lt50");
#   - a database run through the connector against lighttpd's CGI running the
#     same kind of minimal program, and against a bare loop (spawn_loop.c) that
#     spawns the connector's program, reads all it prints and reaps it;
#   - the peak resident memory of every server after its runs.
# Each case runs ROUNDS times, the servers taking turns, and the best round of
# each server counts. Only ratios within one run mean anything on a shared
# machine. Not run by CI.
#
#   bench/run.sh                          # DURATION=3 s per case, ROUNDS=2
#   DURATION=5 ROUNDS=3 CONNECTIONS="1 8 64 256" bench/run.sh
#   KXAPPSVR=/path/to/kxappsvr bench/run.sh   # an already built program
#
# Installs wrk, lighttpd, nginx-light and python3 from Debian when missing
# (needs root then).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DURATION="${DURATION:-3}"
ROUNDS="${ROUNDS:-2}"
CONNECTIONS="${CONNECTIONS:-1 8 64}"
BUILD="${BUILD:-$ROOT/build-bench}"

# ---- baselines and tools, from Debian ----
need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
[ -x /usr/sbin/lighttpd ] || need+=(lighttpd)
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v cc >/dev/null 2>&1 || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  apt-get update -qq
  # The packages' own services must not start and take ports.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  if [ "$made_policy" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi

if [ -n "${KXAPPSVR:-}" ]; then
  SERVER_BIN="$KXAPPSVR"
else
  echo "Building kxappsvr (Release) in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target kxappsvr -j "$(nproc)" >/dev/null
  SERVER_BIN="$BUILD/kxappsvr"
fi

# ---- files, programs and the servers' folders ----
WORK="$(mktemp -d /tmp/kxbench-XXXXXX)"
chmod 755 "$WORK"
mkdir -p "$WORK/htdocs" "$WORK/cgi" "$WORK/kx/logs" "$WORK/kxdb/logs" "$WORK/nginx" "$WORK/lighttpd" "$WORK/lighttpd50" "$WORK/lighttpd-cgi"
head -c 1024 /dev/urandom > "$WORK/htdocs/1k.bin"
head -c 1048576 /dev/urandom > "$WORK/htdocs/1m.bin"
chmod 755 "$WORK/htdocs" "$WORK/cgi"
chmod 644 "$WORK/htdocs/"*.bin
g++ -O2 -o "$WORK/minimal_dbprog" "$ROOT/bench/connector/minimal_dbprog.cpp"
g++ -O2 -o "$WORK/cgi/bench.cgi" "$ROOT/bench/connector/minimal_cgi.cpp"
cc -O2 -o "$WORK/spawn_loop" "$ROOT/bench/spawn_loop.c"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}
# Peak resident set of a process and its children, in KiB.
peak_kib() {
  local total=0 pid hwm
  for pid in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${hwm:-0}))
  done
  echo "$total"
}

# kxappsvr as a new user runs it: the trace off ("debug = 0"; -d only keeps
# it in the foreground). One instance for files, one for the database run.
KX_PORT=$(free_port)
cat > "$WORK/kx/kx_appsvr.conf" <<EOF
[behavior]
TcpPort = $KX_PORT
debug = 0
[handlers]
files = mod_static
[mime_types]
bin = application/octet-stream
[files]
Directory = $WORK/htdocs
DefaultMime = application/octet-stream
EOF
"$SERVER_BIN" -d -b "$WORK/kx" -l "$WORK/kx/logs/kxappsvr.log" > "$WORK/kx/stdout" 2>&1 &
KX_PID=$!; PIDS+=("$KX_PID")

KXDB_PORT=$(free_port)
cat > "$WORK/kxdb/kx_appsvr.conf" <<EOF
[behavior]
TcpPort = $KXDB_PORT
DefaultHandler = bench
debug = 0
[handlers]
bench = mod_kxconnector
[bench]
dbType = D3
dbRequired = dbBinary
dbBinary = $WORK/minimal_dbprog
dbCommand = [DBBINARY] [DBCMDLINE]
EOF
"$SERVER_BIN" -d -b "$WORK/kxdb" -l "$WORK/kxdb/logs/kxappsvr.log" > "$WORK/kxdb/stdout" 2>&1 &
KXDB_PID=$!; PIDS+=("$KXDB_PID")

NGINX_PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000;
  types { application/octet-stream bin; }
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/htdocs;
  }
}
EOF
/usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" > "$WORK/nginx/stdout" 2>&1 &
NGINX_PID=$!; PIDS+=("$NGINX_PID")

LIGHTTPD_PORT=$(free_port)
cat > "$WORK/lighttpd/lighttpd.conf" <<EOF
server.document-root = "$WORK/htdocs"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.errorlog = "$WORK/lighttpd/error.log"
server.max-keep-alive-requests = 100000
mimetype.assign = ( ".bin" => "application/octet-stream" )
EOF
/usr/sbin/lighttpd -D -f "$WORK/lighttpd/lighttpd.conf" > "$WORK/lighttpd/stdout" 2>&1 &
LIGHTTPD_PID=$!; PIDS+=("$LIGHTTPD_PID")

# The same lighttpd held to kxappsvr's keep-alive rule: a connection closes
# after its 50th request. At one connection a new connection every 50
# requests is part of the cost, so this is the like-for-like reference.
LT50_PORT=$(free_port)
sed -e "s/^server.port = .*/server.port = $LT50_PORT/" \
    -e "s/^server.max-keep-alive-requests = .*/server.max-keep-alive-requests = 50/" \
    -e "s|/lighttpd/error.log|/lighttpd50/error.log|" \
    "$WORK/lighttpd/lighttpd.conf" > "$WORK/lighttpd50/lighttpd.conf"
/usr/sbin/lighttpd -D -f "$WORK/lighttpd50/lighttpd.conf" > "$WORK/lighttpd50/stdout" 2>&1 &
LT50_PID=$!; PIDS+=("$LT50_PID")

CGI_PORT=$(free_port)
cat > "$WORK/lighttpd-cgi/lighttpd.conf" <<EOF
server.document-root = "$WORK/cgi"
server.bind = "127.0.0.1"
server.port = $CGI_PORT
server.modules = ("mod_cgi")
server.errorlog = "$WORK/lighttpd-cgi/error.log"
server.max-fds = 4096
cgi.assign = (".cgi" => "")
EOF
/usr/sbin/lighttpd -D -f "$WORK/lighttpd-cgi/lighttpd.conf" > "$WORK/lighttpd-cgi/stdout" 2>&1 &
CGI_PID=$!; PIDS+=("$CGI_PID")

for port in "$KX_PORT" "$KXDB_PORT" "$NGINX_PORT" "$LIGHTTPD_PORT" "$LT50_PORT" "$CGI_PORT"; do wait_port "$port"; done

declare -A URL PID
URL[kxappsvr]="http://127.0.0.1:$KX_PORT/files"
URL[nginx]="http://127.0.0.1:$NGINX_PORT"
URL[lighttpd]="http://127.0.0.1:$LIGHTTPD_PORT"
URL[lt50]="http://127.0.0.1:$LT50_PORT"
PID[kxappsvr]=$KX_PID; PID[nginx]=$NGINX_PID; PID[lighttpd]=$LIGHTTPD_PID; PID[lt50]=$LT50_PID
KXDB_URL="http://127.0.0.1:$KXDB_PORT/bench/page?a=1&b=2"
CGI_URL="http://127.0.0.1:$CGI_PORT/bench.cgi?a=1&b=2"
STATIC_SERVERS=(kxappsvr nginx lighttpd lt50)

# Every server must answer right before it is measured.
check_answer() {
  python3 - "$1" "$2" <<'PY' || { echo "wrong answer from $1" >&2; exit 1; }
import sys, urllib.request
data = urllib.request.urlopen(sys.argv[1], timeout=10).read()
want = open(sys.argv[2], 'rb').read() if sys.argv[2].startswith('/') else sys.argv[2].encode()
sys.exit(0 if data.strip() == want.strip() else 1)
PY
}
for s in "${STATIC_SERVERS[@]}"; do
  for f in 1k.bin 1m.bin; do check_answer "${URL[$s]}/$f" "$WORK/htdocs/$f"; done
done
check_answer "$KXDB_URL" "ok 1"
check_answer "$CGI_URL" "ok 1"

to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.2f", n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
best_max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 > b + 0) ? a : b }'; }
best_min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

declare -A RPS P99
WARN=""
# measure KEY URL CONNECTIONS: keeps the best round of KEY.
measure() {
  local key=$1 url=$2 c=$3 t out rps p99 errors
  t=$(( c < 4 ? c : 4 ))
  out=$(wrk --latency -t "$t" -c "$c" -d "${DURATION}s" "$url" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr '\n' ' ')
  [ -n "$errors" ] && WARN+="$key: $errors"$'\n'
  RPS[$key]=$(best_max "${rps:-0}" "${RPS[$key]:-}")
  P99[$key]=$(best_min "${p99:-0}" "${P99[$key]:-}")
}

echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A BARE
# The servers take turns in one order in odd rounds and in the reverse order
# in even ones, so that none is always measured first after a pause.
REVERSED=()
for ((i = ${#STATIC_SERVERS[@]} - 1; i >= 0; i--)); do REVERSED+=("${STATIC_SERVERS[$i]}"); done
for round in $(seq 1 "$ROUNDS"); do
  order=("${STATIC_SERVERS[@]}")
  [ $((round % 2)) -eq 0 ] && order=("${REVERSED[@]}")
  for f in 1k.bin 1m.bin; do
    for c in $CONNECTIONS; do
      for s in "${order[@]}"; do measure "$s,$f,$c" "${URL[$s]}/$f" "$c"; done
    done
  done
  for c in $CONNECTIONS; do
    measure "kxdb,$c" "$KXDB_URL" "$c"
    if [ "$c" = "${CONNECTIONS%% *}" ]; then
      # The same program with the arguments the connector gives it, right
      # after the connector at the concurrency it is compared with.
      b=$("$WORK/spawn_loop" "$DURATION" "$WORK/minimal_dbprog" WSK.INIT page -1-1 'a=1&b=2')
      BARE[x]=$(best_max "$b" "${BARE[x]:-}")
    fi
    measure "cgi,$c" "$CGI_URL" "$c"
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "kxappsvr beside lighttpd $(/usr/sbin/lighttpd -v 2>&1 | awk '{print $1}' | cut -d/ -f2) and nginx" \
  "$(/usr/sbin/nginx -v 2>&1 | cut -d/ -f2): loopback, wrk, ${DURATION} s per case, best of $ROUNDS rounds," \
  "$(nproc) CPUs; load after: $LOAD_AFTER"
echo
printf '%-14s %5s | %10s %10s %10s %10s | %8s %8s %8s | %8s %8s %8s | %6s\n' case conns "kx req/s" "lighttpd" \
  "lt50" nginx "kx/lt" "kx/lt50" "ngx/lt" "kx p99" "lt p99" "ngx p99" "p99 x"
for f in 1k.bin 1m.bin; do
  name="static 1 KiB"; [ "$f" = 1m.bin ] && name="static 1 MiB"
  for c in $CONNECTIONS; do
    printf '%-14s %5s | %10s %10s %10s %10s | %8s %8s %8s | %8s %8s %8s | %6s\n' "$name" "$c" \
      "${RPS[kxappsvr,$f,$c]}" "${RPS[lighttpd,$f,$c]}" "${RPS[lt50,$f,$c]}" "${RPS[nginx,$f,$c]}" \
      "$(ratio "${RPS[kxappsvr,$f,$c]}" "${RPS[lighttpd,$f,$c]}")" \
      "$(ratio "${RPS[kxappsvr,$f,$c]}" "${RPS[lt50,$f,$c]}")" \
      "$(ratio "${RPS[nginx,$f,$c]}" "${RPS[lighttpd,$f,$c]}")" \
      "${P99[kxappsvr,$f,$c]}" "${P99[lighttpd,$f,$c]}" "${P99[nginx,$f,$c]}" \
      "$(ratio "${P99[kxappsvr,$f,$c]}" "${P99[lighttpd,$f,$c]}")"
  done
done
echo
printf '%-14s %5s | %10s %10s | %8s | %8s %8s\n' case conns "kx req/s" "lt CGI" "kx/CGI" "kx p99" "CGI p99"
for c in $CONNECTIONS; do
  printf '%-14s %5s | %10s %10s | %8s | %8s %8s\n' "database run" "$c" "${RPS[kxdb,$c]}" "${RPS[cgi,$c]}" \
    "$(ratio "${RPS[kxdb,$c]}" "${RPS[cgi,$c]}")" "${P99[kxdb,$c]}" "${P99[cgi,$c]}"
done
first=${CONNECTIONS%% *}
echo "bare spawn-read-reap loop: ${BARE[x]} runs/s; connector at $first connection(s) / bare loop:" \
  "$(ratio "${RPS[kxdb,$first]}" "${BARE[x]}")"
echo
LT_KIB=$(peak_kib "$LIGHTTPD_PID")
echo "Peak resident memory (VmHWM; nginx: master and workers)"
for s in "${STATIC_SERVERS[@]}"; do
  kib=$(peak_kib "${PID[$s]}")
  printf '  %-18s %7s KiB  x lighttpd %s\n' "$s (files)" "$kib" "$(ratio "$kib" "$LT_KIB")"
done
printf '  %-18s %7s KiB\n' "kxappsvr (db)" "$(peak_kib "$KXDB_PID")" "lighttpd (CGI)" "$(peak_kib "$CGI_PID")"
if [ -n "$WARN" ]; then
  echo
  echo "wrk reported errors:"
  printf '%s' "$WARN"
fi
