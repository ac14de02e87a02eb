#!/usr/bin/env bash
# Serves one 10 KiB file from the local web server (server_bench_host) and from nginx (one worker)
# on 127.0.0.1, loads both with the same wrk run and prints requests per second and the ratios.
# The servers are loaded in turns for several rounds and the medians compared, so that other load
# on the machine hits all alike.
#
# Modes:
#   webapp (default)  the file under "_webapp" (served by the server itself) against nginx.
#   data              "_data" as the application serves it, through the four layered storages on
#                     the server threads: the bytes as a row of a bundle.db (made with
#                     pp-make-bundle-db; target >= 0.8 of nginx) and as a file of the file-system
#                     storage layer (target >= 0.8 of nginx).
# Usage: bench/server/wrk_vs_nginx.sh [build directory] [wrk duration] [rounds] [our I/O threads] [mode]
set -euo pipefail

BUILD_DIR=${1:-/tmp/build-server}
DURATION=${2:-5s}
ROUNDS=${3:-3}
IO_THREADS=${4:-2}
MODE=${5:-webapp}
HOST_BIN="$BUILD_DIR/bench/server/server_bench_host"
MAKE_DB_BIN="$BUILD_DIR/tools/make-bundle-db/pp-make-bundle-db"
[[ -x "$HOST_BIN" ]] || { echo "missing $HOST_BIN (ninja -C $BUILD_DIR server_bench_host)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[[ "$MODE" == webapp || "$MODE" == data ]] || { echo "unknown mode $MODE (webapp or data)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/pp-wrk-XXXXXX)
source "$(dirname "$0")/common.sh"
trap 'stop_servers; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/www"
head -c 10240 /dev/urandom > "$WORK/www/file10k.bin"

# Each loaded server: a label, a URL, whether it needs our session cookie, and the least ratio
# to nginx it should reach (empty: none).
LABELS=()
URLS=()
COOKIES=()
TARGETS=()
if [[ "$MODE" == webapp ]]; then
    start_host "$WORK/www" "$IO_THREADS"
    LABELS+=("local web server, _webapp file")
    URLS+=("$OUR_BASE/_webapp/file10k.bin")
    COOKIES+=(yes)
    TARGETS+=("")
else
    [[ -x "$MAKE_DB_BIN" ]] || { echo "missing $MAKE_DB_BIN (ninja -C $BUILD_DIR pp-make-bundle-db)" >&2; exit 1; }
    mkdir -p "$WORK/webapp" "$WORK/files"
    cp "$WORK/www/file10k.bin" "$WORK/webapp/row10k.bin"
    cp "$WORK/www/file10k.bin" "$WORK/files/file10k.bin"
    "$MAKE_DB_BIN" "$WORK/webapp" "$WORK/bundle.db" > /dev/null
    start_host "$WORK/www" "$IO_THREADS" --data "$WORK/bundle.db" "$WORK/files"
    LABELS+=("_data, row of bundle.db" "_data, file-system storage file")
    URLS+=("$OUR_BASE/_data/row10k.bin" "$OUR_BASE/_data/file10k.bin")
    COOKIES+=(yes yes)
    TARGETS+=(0.8 0.8)
    # Every answer must be the same bytes.
    for url in "${URLS[@]}"; do
        curl -fs -H "Cookie: $OUR_COOKIE" "$url" | cmp -s - "$WORK/www/file10k.bin" ||
            { echo "$url does not answer the file's bytes" >&2; exit 1; }
    done
fi
start_nginx "$WORK/www"
LABELS+=("nginx, 1 worker")
URLS+=("$NGINX_BASE/file10k.bin")
COOKIES+=(no)
TARGETS+=("")
for i in "${!URLS[@]}"; do
    if [[ "${COOKIES[$i]}" == yes ]]; then wait_for "${URLS[$i]}" "Cookie: $OUR_COOKIE"; else wait_for "${URLS[$i]}"; fi
done

echo "wrk -t2 -c16 -d$DURATION, 10 KiB, mode $MODE, $ROUNDS rounds in turns, our server with $IO_THREADS I/O threads"
echo "machine: load average $(cut -d" " -f1 /proc/loadavg) on $(nproc) cores (medians of the rounds below; the machine is shared)"
for round in $(seq 1 "$ROUNDS"); do
    line="round $round:"
    for i in "${!URLS[@]}"; do
        header=()
        [[ "${COOKIES[$i]}" == yes ]] && header=(-H "Cookie: $OUR_COOKIE")
        wrk -t2 -c16 -d"$DURATION" "${header[@]}" "${URLS[$i]}" > "$WORK/run$i.txt"
        grep -H -E 'Non-2xx|Socket errors' "$WORK/run$i.txt" || true
        rate=$(requests_per_second < "$WORK/run$i.txt")
        echo "$rate" >> "$WORK/rates$i"
        line="$line ${LABELS[$i]} $rate req/s;"
    done
    echo "$line"
done

REFERENCE=$(( ${#URLS[@]} - 1 ))
NGINX_RATE=$(median < "$WORK/rates$REFERENCE")
for i in "${!URLS[@]}"; do
    rate=$(median < "$WORK/rates$i")
    if [[ $i -eq $REFERENCE ]]; then
        printf '%-34s %10.0f req/s (median)\n' "${LABELS[$i]}:" "$rate"
        continue
    fi
    awk -v label="${LABELS[$i]}:" -v ours="$rate" -v theirs="$NGINX_RATE" -v target="${TARGETS[$i]}" 'BEGIN {
        ratio = ours / theirs
        verdict = target == "" ? "" : sprintf(" (target >= %s: %s)", target, ratio >= target ? "met" : "MISSED")
        printf "%-34s %10.0f req/s (median), ratio to nginx %.2f%s\n", label, ours, ratio, verdict
    }'
done
