#!/usr/bin/env bash
# Sets everything up and starts the container with the demo bundle. The reference update server
# serves the demo's newer web application on 127.0.0.1:8765 while the container runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}

# The demo bundle takes only signed file maps; the server signs them with the demo's key.
python3 "$root/tools/update-server/update_server.py" --root "$build/demo-update" --port 8765 --ts "$(date +%s)" \
  --signing-key "$root/tools/update-server/demo-content-signing.key" >/dev/null 2>&1 &
update_server=$!
trap 'kill $update_server 2>/dev/null || true' EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display found; starting under Xvfb (nothing will be visible)." >&2
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/src/app/passepartout" "$@"
else
  "$build/src/app/passepartout" "$@"
fi
