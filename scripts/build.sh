#!/usr/bin/env bash
# Configures and builds Passepartout into ./build (or $PASSEPARTOUT_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}
type=${PASSEPARTOUT_BUILD_TYPE:-RelWithDebInfo}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
ninja -C "$build" -j"${PASSEPARTOUT_JOBS:-2}"
