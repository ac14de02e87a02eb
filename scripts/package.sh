#!/usr/bin/env bash
# Installs what is needed, builds, and makes the demo's Debian package in ./build/packages
# (install it with `apt install ./build/packages/passepartout_*.deb`). A vendor's bundle becomes
# its own package with tools/package-bundle.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PASSEPARTOUT_BUILD_TYPE:-RelWithDebInfo}"
fi
ninja -C "$build" -j"${PASSEPARTOUT_JOBS:-2}" package_deb
ls "$build"/packages/*.deb
