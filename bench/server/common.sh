# Shared by the server benchmarks (sourced): the local web server's host process, nginx with its
# own configuration, and the small helpers around wrk. Expects WORK (a scratch directory) and
# HOST_BIN to be set; the caller's EXIT trap should call stop_servers.

HOST_PID=""
NGINX_PID=""

stop_servers() {
    [[ -n "$HOST_PID" ]] && kill "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null || true
    [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
    HOST_PID=""
    NGINX_PID=""
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for() {  # url [cookie header]
    for _ in $(seq 1 100); do
        if curl -fs -o /dev/null ${2:+-H "$2"} "$1"; then return 0; fi
        sleep 0.05
    done
    echo "no answer from $1" >&2
    exit 1
}

# Starts server_bench_host with the given arguments; sets HOST_PID, OUR_BASE ("http://127.0.0.1:<port>")
# and OUR_COOKIE ("<name>=<value>").
start_host() {
    "$HOST_BIN" "$@" > "$WORK/host.out" 2> "$WORK/host.err" &
    HOST_PID=$!
    for _ in $(seq 1 100); do grep -q '^cookie=' "$WORK/host.out" 2>/dev/null && break; sleep 0.05; done
    local port
    port=$(sed -n 's/^port=//p' "$WORK/host.out")
    OUR_COOKIE=$(sed -n 's/^cookie=//p' "$WORK/host.out")
    [[ -n "$port" && -n "$OUR_COOKIE" ]] || { echo "server_bench_host did not start" >&2; cat "$WORK/host.err" >&2; exit 1; }
    OUR_BASE="http://127.0.0.1:$port"
}

stop_host() {
    [[ -n "$HOST_PID" ]] && kill "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
}

# nginx serving the directory with one worker, no access log, keep-alive without a request cap;
# sets NGINX_PID and NGINX_BASE.
start_nginx() {  # root directory
    local nginx port user_line=""
    nginx=$(command -v nginx || echo /usr/sbin/nginx)
    port=$(free_port)
    mkdir -p "$WORK/nginx"
    [[ $(id -u) -eq 0 ]] && user_line="user root;"
    cat > "$WORK/nginx/nginx.conf" <<CONF
$user_line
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
        listen 127.0.0.1:$port;
        root $1;
    }
}
CONF
    "$nginx" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' 2> "$WORK/nginx/stderr.log" &
    NGINX_PID=$!
    NGINX_BASE="http://127.0.0.1:$port"
}

requests_per_second() { sed -n 's/^Requests\/sec:[[:space:]]*//p'; }

median() { sort -g | awk '{ values[NR] = $1 } END { print values[int((NR + 1) / 2)] }'; }
