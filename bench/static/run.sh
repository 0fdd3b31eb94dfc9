#!/usr/bin/env bash
# Static file throughput of kxappsvr beside nginx and lighttpd.
#
# Serves the same 1 KiB and 1 MiB files from one folder on 127.0.0.1 with all
# three servers and drives each with wrk (keep-alive) at 1, 8 and 64
# connections. Reports requests per second, transfer rate, p99 latency, the
# peak resident memory of each server, and every figure's ratio to lighttpd.
#
#   bench/static/run.sh                    # 10 s per run
#   DURATION=30 CONNECTIONS="1 8 64 256" bench/static/run.sh
#   BUILD=/path/to/build BUILD_TYPE=RelWithDebInfo bench/static/run.sh
#   KXAPPSVR=/path/to/kxappsvr bench/static/run.sh   # no build
#
# Needs root for apt-get when wrk, nginx or lighttpd are missing. Not run by CI.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-1 8 64}"
BUILD="${BUILD:-$ROOT/build-bench}"
BUILD_TYPE="${BUILD_TYPE:-Release}"

# ---- tools ----
need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
[ -x /usr/sbin/lighttpd ] || need+=(lighttpd)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  apt-get update -qq
  # The packages' own services must not start and take the ports.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  if [ "$made_policy" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi

# KXAPPSVR names an already built program (to compare two builds); else it is built here.
if [ -n "${KXAPPSVR:-}" ]; then
  SERVER_BIN="$KXAPPSVR"
else
  echo "Building kxappsvr ($BUILD_TYPE) in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
  cmake --build "$BUILD" --target kxappsvr -j "$(nproc)" >/dev/null
  SERVER_BIN="$BUILD/kxappsvr"
fi

# ---- the files and the servers' folders ----
WORK="$(mktemp -d /tmp/kxbench-XXXXXX)"
chmod 755 "$WORK"
mkdir -p "$WORK/htdocs" "$WORK/kx/logs" "$WORK/nginx" "$WORK/lighttpd"
head -c 1024 /dev/urandom > "$WORK/htdocs/1k.bin"
head -c 1048576 /dev/urandom > "$WORK/htdocs/1m.bin"
chmod 755 "$WORK/htdocs"
chmod 644 "$WORK/htdocs/"*.bin

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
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
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    local hwm
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${hwm:-0}))
  done
  echo "$total"
}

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
# -d keeps it in the foreground; the file's "debug = 0" turns the trace off again.
"$SERVER_BIN" -d -b "$WORK/kx" -l "$WORK/kx/logs/kxappsvr.log" > "$WORK/kx/stdout" 2>&1 &
KX_PID=$!
PIDS+=("$KX_PID")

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
NGINX_PID=$!
PIDS+=("$NGINX_PID")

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
LIGHTTPD_PID=$!
PIDS+=("$LIGHTTPD_PID")

wait_port "$KX_PORT"
wait_port "$NGINX_PORT"
wait_port "$LIGHTTPD_PORT"

# Every server must answer with the file itself before it is measured.
check_body() {
  local url=$1 file=$2
  if ! python3 -c "
import sys, urllib.request
data = urllib.request.urlopen('$url', timeout=10).read()
sys.exit(0 if data == open('$file','rb').read() else 1)
"; then
    echo "wrong answer from $url" >&2
    exit 1
  fi
}

declare -A URL
URL[kxappsvr]="http://127.0.0.1:$KX_PORT/files"
URL[nginx]="http://127.0.0.1:$NGINX_PORT"
URL[lighttpd]="http://127.0.0.1:$LIGHTTPD_PORT"
declare -A PID
PID[kxappsvr]=$KX_PID
PID[nginx]=$NGINX_PID
PID[lighttpd]=$LIGHTTPD_PID
SERVERS=(kxappsvr nginx lighttpd)

for s in "${SERVERS[@]}"; do
  for f in 1k.bin 1m.bin; do check_body "${URL[$s]}/$f" "$WORK/htdocs/$f"; done
done

# wrk's units to plain numbers: latency in ms, transfer in MiB/s.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }'
}
to_mib() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "B") n /= 1048576; else if (u == "KB") n /= 1024; else if (u == "GB") n *= 1024;
    printf "%.2f", n }'
}

threads_for() {
  local c=$1 n
  n=$(nproc)
  if [ "$c" -lt "$n" ]; then echo "$c"; else echo "$n"; fi
}

declare -A RPS MIB P99
for f in 1k.bin 1m.bin; do
  for c in $CONNECTIONS; do
    for s in "${SERVERS[@]}"; do
      t=$(threads_for "$c")
      out=$(wrk --latency -t "$t" -c "$c" -d "${DURATION}s" "${URL[$s]}/$f" 2>&1)
      rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
      tr=$(echo "$out" | awk '/^Transfer\/sec:/ {print $2}')
      p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
      errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}')
      RPS[$s,$f,$c]=${rps:-0}
      MIB[$s,$f,$c]=$(to_mib "${tr:-0B}")
      P99[$s,$f,$c]=$(to_ms "${p99:-0ms}")
      printf '%-9s %-7s c=%-3s %12s req/s %10s MiB/s  p99 %9s ms %s\n' "$s" "$f" "$c" \
        "${RPS[$s,$f,$c]}" "${MIB[$s,$f,$c]}" "${P99[$s,$f,$c]}" "$errors"
    done
  done
done

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

echo
echo "Static files over loopback, keep-alive, ${DURATION} s per run ($(nproc) CPUs)"
printf '%-7s %-5s %-9s %12s %9s %10s %9s %10s %9s\n' file conns server "req/s" "x lighttpd" "MiB/s" \
  "x lighttpd" "p99 ms" "x lighttpd"
for f in 1k.bin 1m.bin; do
  for c in $CONNECTIONS; do
    for s in "${SERVERS[@]}"; do
      printf '%-7s %-5s %-9s %12s %9s %10s %9s %10s %9s\n' "$f" "$c" "$s" \
        "${RPS[$s,$f,$c]}" "$(ratio "${RPS[$s,$f,$c]}" "${RPS[lighttpd,$f,$c]}")" \
        "${MIB[$s,$f,$c]}" "$(ratio "${MIB[$s,$f,$c]}" "${MIB[lighttpd,$f,$c]}")" \
        "${P99[$s,$f,$c]}" "$(ratio "${P99[$s,$f,$c]}" "${P99[lighttpd,$f,$c]}")"
    done
  done
done

echo
echo "Peak resident memory (VmHWM, all processes of the server)"
LIGHT_KIB=$(peak_kib "$LIGHTTPD_PID")
for s in "${SERVERS[@]}"; do
  kib=$(peak_kib "${PID[$s]}")
  printf '%-9s %8s KiB  x lighttpd %s\n' "$s" "$kib" "$(ratio "$kib" "$LIGHT_KIB")"
done
