#!/usr/bin/env bash
# The demo web application's page load from "_data": every file of bundles/demo/webapp-src fetched
# over one keep-alive connection from the local web server, served by the layered storages out of
# the demo's bundle.db (<build>/bundle/sync/bundleStorage/bundle.db). Each round starts a fresh
# host process, so its first load meets a cold SQLite page cache (the operating system's file
# cache stays warm); the loads after it in the same process are warm. The peer, in the same run:
# nginx serving the same files from a plain folder, loaded the same way (a fresh nginx process per
# round, so its first load is the cold one). Prints the medians and the ratios.
# Usage: bench/server/page_load.sh [build directory] [rounds] [warm loads per round]
set -euo pipefail

BUILD_DIR=${1:-/tmp/build-server}
ROUNDS=${2:-7}
WARM_LOADS=${3:-20}
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
HOST_BIN="$BUILD_DIR/bench/server/server_bench_host"
BUNDLE_DB="$BUILD_DIR/bundle/sync/bundleStorage/bundle.db"
WEBAPP_SOURCE="$SOURCE_DIR/bundles/demo/webapp-src"
[[ -x "$HOST_BIN" ]] || { echo "missing $HOST_BIN (ninja -C $BUILD_DIR server_bench_host)" >&2; exit 1; }
[[ -f "$BUNDLE_DB" ]] || { echo "missing $BUNDLE_DB (ninja -C $BUILD_DIR demo_bundle_db)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/pp-pageload-XXXXXX)
source "$(dirname "$0")/common.sh"
trap 'stop_servers; rm -rf "$WORK"' EXIT
ratio() { awk -v ours="$1" -v peer="$2" 'BEGIN { printf "%.2f", ours / peer }'; }
mkdir -p "$WORK/www" "$WORK/files" "$WORK/peer/_data"

# The page's files, as the bundle database holds them (hidden files are left out there too).
(cd "$WEBAPP_SOURCE" && find . -type f ! -path '*/.*' | sed 's|^\./||' | sort) > "$WORK/files.txt"
# The peer's copy, under the same addresses.
(cd "$WEBAPP_SOURCE" && tar -cf - -T "$WORK/files.txt") | tar -xf - -C "$WORK/peer/_data"

# Loads: every file in turn over one connection; prints the milliseconds and bytes of each load.
cat > "$WORK/load.py" <<'PY'
import http.client, sys, time
port, cookie, listing, loads = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
paths = [line.strip() for line in open(listing) if line.strip()]
connection = http.client.HTTPConnection("127.0.0.1", port)
# Connected before the clock starts: the client's own first-connection costs are not the page's.
connection.connect()
for _ in range(loads):
    start = time.perf_counter()
    size = 0
    for path in paths:
        connection.request("GET", "/_data/" + path, headers={"Cookie": cookie})
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            sys.exit("%s answered %d" % (path, response.status))
        size += len(body)
    print("%.3f %d" % ((time.perf_counter() - start) * 1000, size))
PY

: > "$WORK/cold.ms"
: > "$WORK/warm.ms"
: > "$WORK/peer-cold.ms"
: > "$WORK/peer-warm.ms"
for round in $(seq 1 "$ROUNDS"); do
    start_host "$WORK/www" 2 --data "$BUNDLE_DB" "$WORK/files"
    python3 "$WORK/load.py" "${OUR_BASE##*:}" "$OUR_COOKIE" "$WORK/files.txt" $((WARM_LOADS + 1)) > "$WORK/round.txt"
    stop_host
    head -n 1 "$WORK/round.txt" | cut -d' ' -f1 >> "$WORK/cold.ms"
    tail -n +2 "$WORK/round.txt" | cut -d' ' -f1 >> "$WORK/warm.ms"

    start_nginx "$WORK/peer"
    wait_for "$NGINX_BASE/_data/$(head -n 1 "$WORK/files.txt")"
    python3 "$WORK/load.py" "${NGINX_BASE##*:}" "" "$WORK/files.txt" $((WARM_LOADS + 1)) > "$WORK/peer-round.txt"
    stop_servers
    head -n 1 "$WORK/peer-round.txt" | cut -d' ' -f1 >> "$WORK/peer-cold.ms"
    tail -n +2 "$WORK/peer-round.txt" | cut -d' ' -f1 >> "$WORK/peer-warm.ms"
done
BYTES=$(head -n 1 "$WORK/round.txt" | cut -d' ' -f2)
PEER_BYTES=$(head -n 1 "$WORK/peer-round.txt" | cut -d' ' -f2)
[[ "$BYTES" == "$PEER_BYTES" ]] || echo "warning: the peer served $PEER_BYTES bytes, the local server $BYTES" >&2
COLD=$(median < "$WORK/cold.ms")
WARM=$(median < "$WORK/warm.ms")
PEER_COLD=$(median < "$WORK/peer-cold.ms")
PEER_WARM=$(median < "$WORK/peer-warm.ms")
echo "page load of the demo app from _data: $(wc -l < "$WORK/files.txt") files, $BYTES bytes, one keep-alive connection"
echo "  cold (fresh process, first load; median of $ROUNDS): $COLD ms; peer nginx from a folder: $PEER_COLD ms; ratio $(ratio "$COLD" "$PEER_COLD")"
echo "  warm (same process, later loads; median of $((ROUNDS * WARM_LOADS))): $WARM ms; peer nginx: $PEER_WARM ms; ratio $(ratio "$WARM" "$PEER_WARM")"
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
