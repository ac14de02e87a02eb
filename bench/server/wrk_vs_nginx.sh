#!/usr/bin/env bash
# Serves one 10 KiB file from the local web server (server_bench_host) and from nginx (one worker)
# on 127.0.0.1, loads both with the same wrk run and prints requests per second and the ratio.
# The two servers are loaded in turns for several rounds and the medians compared, so that other
# load on the machine hits both alike.
# Usage: bench/server/wrk_vs_nginx.sh [build directory] [wrk duration] [rounds] [our I/O threads]
set -euo pipefail

BUILD_DIR=${1:-/tmp/build-server}
DURATION=${2:-5s}
ROUNDS=${3:-3}
IO_THREADS=${4:-2}
HOST_BIN="$BUILD_DIR/bench/server/server_bench_host"
[[ -x "$HOST_BIN" ]] || { echo "missing $HOST_BIN (ninja -C $BUILD_DIR server_bench_host)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/pp-wrk-XXXXXX)
HOST_PID=""
NGINX_PID=""
cleanup() {
    [[ -n "$HOST_PID" ]] && kill "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null || true
    [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www" "$WORK/nginx"
head -c 10240 /dev/urandom > "$WORK/www/file10k.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for() {  # url [cookie header]
    for _ in $(seq 1 100); do
        if curl -fs -o /dev/null ${2:+-H "$2"} "$1"; then return 0; fi
        sleep 0.05
    done
    echo "no answer from $1" >&2
    exit 1
}

# Our server.
"$HOST_BIN" "$WORK/www" "$IO_THREADS" > "$WORK/host.out" 2> "$WORK/host.err" &
HOST_PID=$!
for _ in $(seq 1 100); do grep -q '^cookie=' "$WORK/host.out" 2>/dev/null && break; sleep 0.05; done
OUR_PORT=$(sed -n 's/^port=//p' "$WORK/host.out")
OUR_COOKIE=$(sed -n 's/^cookie=//p' "$WORK/host.out")
[[ -n "$OUR_PORT" && -n "$OUR_COOKIE" ]] || { echo "server_bench_host did not start" >&2; cat "$WORK/host.err" >&2; exit 1; }
OUR_URL="http://127.0.0.1:$OUR_PORT/_webapp/file10k.bin"
wait_for "$OUR_URL" "Cookie: $OUR_COOKIE"

# nginx with its own configuration: one worker, no access log, keep-alive without a request cap.
NGINX_PORT=$(free_port)
USER_LINE=""
[[ $(id -u) -eq 0 ]] && USER_LINE="user root;"
cat > "$WORK/nginx/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
    }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' 2> "$WORK/nginx/stderr.log" &
NGINX_PID=$!
NGINX_URL="http://127.0.0.1:$NGINX_PORT/file10k.bin"
wait_for "$NGINX_URL"

requests_per_second() { sed -n 's/^Requests\/sec:[[:space:]]*//p'; }

median() { sort -g | awk '{ values[NR] = $1 } END { print values[int((NR + 1) / 2)] }'; }

echo "wrk -t2 -c16 -d$DURATION, 10 KiB file, $ROUNDS rounds in turns, our server with $IO_THREADS I/O threads"
: > "$WORK/ours.rates"
: > "$WORK/nginx.rates"
for round in $(seq 1 "$ROUNDS"); do
    wrk -t2 -c16 -d"$DURATION" -H "Cookie: $OUR_COOKIE" "$OUR_URL" > "$WORK/ours.txt"
    wrk -t2 -c16 -d"$DURATION" "$NGINX_URL" > "$WORK/nginx.txt"
    grep -H -E 'Non-2xx|Socket errors' "$WORK/ours.txt" "$WORK/nginx.txt" || true
    OURS=$(requests_per_second < "$WORK/ours.txt")
    THEIRS=$(requests_per_second < "$WORK/nginx.txt")
    echo "round $round: local web server $OURS req/s, nginx $THEIRS req/s"
    echo "$OURS" >> "$WORK/ours.rates"
    echo "$THEIRS" >> "$WORK/nginx.rates"
done

OURS=$(median < "$WORK/ours.rates")
THEIRS=$(median < "$WORK/nginx.rates")
echo "local web server (median): $OURS req/s"
echo "nginx, 1 worker (median):  $THEIRS req/s"
awk -v ours="$OURS" -v theirs="$THEIRS" 'BEGIN { printf "ratio ours/nginx: %.2f\n", ours / theirs }'
