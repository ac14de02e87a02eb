#!/usr/bin/env bash
# Configures and builds Passepartout into ./build (or $PASSEPARTOUT_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}
type=${PASSEPARTOUT_BUILD_TYPE:-RelWithDebInfo}
# Paths inside the checkout are hashed relative to it, and the build folder is not hashed, so
# another clone or work tree reuses the cached objects (CMakeLists.txt picks ccache up).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
ninja -C "$build" -j"${PASSEPARTOUT_JOBS:-2}"
