#!/usr/bin/env bash
# Starts a private media index over 1,200 generated pictures in one folder (plus the test
# fixture's folders) and runs the media index benchmark against it.
# Usage: bench/media-index/run.sh BUILD_DIR [PICTURES=1200]
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
export PP_PRIVATE_TRACKER_MANY=${2:-1200} PP_PRIVATE_TRACKER_WAIT=300
exec bash "$here/../../tests/fixtures/tracker/with-private-tracker.sh" "$build/bench/media-index/fixture" \
    "$build/bench/media-index/media_index_bench"
