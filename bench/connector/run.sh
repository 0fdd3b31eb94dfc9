#!/usr/bin/env bash
# Throughput of a connector handler against lighttpd's mod_cgi, each running a
# minimal program per request, at 1, 8 and 64 connections (wrk, loopback).
# Not run by CI. Installs lighttpd and wrk from Debian packages when missing.
#
#   bench/connector/run.sh            # DURATION=10 seconds per run by default
#   DURATION=5 CONNECTIONS="1 8" bench/connector/run.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench-connector}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-"1 8 64"}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v lighttpd >/dev/null || need+=(lighttpd)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target kxappsvr >/dev/null

WORK=$(mktemp -d /tmp/kxbench-XXXXXX)
KX_PID=""
LT_PID=""
cleanup() {
    [ -n "$KX_PID" ] && kill "$KX_PID" 2>/dev/null || true
    [ -n "$LT_PID" ] && kill "$LT_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

g++ -O2 -o "$WORK/minimal_dbprog" "$ROOT/bench/connector/minimal_dbprog.cpp"
mkdir -p "$WORK/docroot" "$WORK/kx/logs"
g++ -O2 -o "$WORK/docroot/bench.cgi" "$ROOT/bench/connector/minimal_cgi.cpp"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
KX_PORT=$(free_port)
LT_PORT=$(free_port)

cat > "$WORK/kx/kx_appsvr.conf" <<CONF
[behavior]
TcpPort = $KX_PORT
DefaultHandler = bench
debug = 0
[handlers]
bench = mod_kxconnector
[bench]
dbType = D3
dbRequired = dbBinary
dbBinary = $WORK/minimal_dbprog
dbCommand = [DBBINARY] [DBCMDLINE]
CONF

cat > "$WORK/lighttpd.conf" <<CONF
server.document-root = "$WORK/docroot"
server.bind = "127.0.0.1"
server.port = $LT_PORT
server.modules = ("mod_cgi")
server.errorlog = "$WORK/lighttpd-error.log"
server.max-fds = 4096
cgi.assign = (".cgi" => "")
CONF

"$BUILD/kxappsvr" -d -b "$WORK/kx" -l "$WORK/kx/logs/kxappsvr.log" >"$WORK/kx.out" 2>&1 &
KX_PID=$!
lighttpd -D -f "$WORK/lighttpd.conf" >"$WORK/lighttpd.out" 2>&1 &
LT_PID=$!

wait_port() {
    for _ in $(seq 1 100); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}
wait_port "$KX_PORT"
wait_port "$LT_PORT"

KX_URL="http://127.0.0.1:$KX_PORT/bench/page?a=1&b=2"
LT_URL="http://127.0.0.1:$LT_PORT/bench.cgi?a=1&b=2"
for url in "$KX_URL" "$LT_URL"; do
    body=$(python3 -c "import urllib.request,sys; print(urllib.request.urlopen(sys.argv[1]).read().decode().strip())" "$url")
    [ "$body" = "ok 1" ] || { echo "unexpected answer from $url: $body" >&2; exit 1; }
done

peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# wrk output -> "requests/s p99"
measure() {
    local url=$1 conns=$2 threads=$(( $2 < 4 ? $2 : 4 ))
    local out
    out=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$url")
    local rps p99
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    local errors
    errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
    echo "$rps $p99 ${errors:-}"
}

printf '%-6s | %-22s | %-22s | %s\n' "conns" "kxappsvr req/s (p99)" "lighttpd req/s (p99)" "ratio kx/lighttpd"
for c in $CONNECTIONS; do
    read -r kx_rps kx_p99 kx_err <<<"$(measure "$KX_URL" "$c")"
    read -r lt_rps lt_p99 lt_err <<<"$(measure "$LT_URL" "$c")"
    ratio=$(awk -v a="$kx_rps" -v b="$lt_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    printf '%-6s | %10s (%8s) | %10s (%8s) | %s\n' "$c" "$kx_rps" "$kx_p99" "$lt_rps" "$lt_p99" "$ratio"
    [ -n "$kx_err" ] && echo "  kxappsvr: $kx_err"
    [ -n "$lt_err" ] && echo "  lighttpd: $lt_err"
done
kx_mem=$(peak_kb "$KX_PID")
lt_mem=$(peak_kb "$LT_PID")
echo "peak memory (VmHWM of the server process): kxappsvr ${kx_mem} kB, lighttpd ${lt_mem} kB," \
     "ratio $(awk -v a="$kx_mem" -v b="$lt_mem" 'BEGIN { printf "%.2f", a / b }')"
