#!/usr/bin/env bash
# The real Shotwell imports 40 pictures while the catalogue reader reads its library again and
# again. Shotwell aborts an import when another process holds even a read lock on its database,
# so this fails if the reader ever touches the live file: the import must end with every picture
# in the library and Shotwell still running, and the reader must have read it meanwhile.
# Exits 77 (skipped) when Shotwell or Xvfb is not installed.
#
# Usage: shotwell_import_undisturbed.sh SHOTWELL_PROBE
set -euo pipefail
probe=$1
for tool in shotwell Xvfb xdotool dbus-run-session convert sqlite3; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done

root=$(mktemp -d /var/tmp/pp-shotwell-import.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT

export HOME=$root/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
export GSETTINGS_BACKEND=keyfile
# No accessibility bus: its daemon would outlive the test.
export NO_AT_BRIDGE=1 GTK_A11Y=none
pictures=$HOME/Pictures
mkdir -p "$pictures" "$XDG_CONFIG_HOME/glib-2.0/settings"
for i in $(seq 1 40); do
    convert -size 320x240 "plasma:fractal" -seed "$i" -quality 80 "$pictures/import-$i.jpg" 2>/dev/null ||
        convert -size 320x240 "gradient:#$(printf '%06x' $((i * 40000)))-#102030" "$pictures/import-$i.jpg"
done
cat >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<KEYS
[org/yorba/shotwell/preferences/files]
import-dir='$pictures'
auto-import=true
[org/yorba/shotwell/preferences/ui]
show-welcome-dialog=false
KEYS

# A display of our own: Xvfb picks a free number and tells it.
exec 3>"$root/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$root/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$root/display")

db=$XDG_DATA_HOME/shotwell/data/photo.db
"$probe" "$db" "$root/scratch" "$root/stop" >"$root/probe.log" &
probe_pid=$!
pids+=($probe_pid)
dbus-run-session -- shotwell --no-startup-progress >"$root/shotwell.log" 2>&1 &
shotwell=$!
pids+=($shotwell)

count=0
for _ in $(seq 1 180); do
    sleep 1
    kill -0 "$shotwell" 2>/dev/null || break
    count=$(sqlite3 "file:$db?immutable=1" "select count(*) from PhotoTable" 2>/dev/null || echo 0)
    [ "$count" = 40 ] && break
done
sleep 2
touch "$root/stop"
wait "$probe_pid" || true
cat "$root/probe.log"

status=0
if ! kill -0 "$shotwell" 2>/dev/null; then
    echo "FAIL: Shotwell ended during the import"; status=1
fi
if grep -qi "locked" "$root/shotwell.log"; then
    echo "FAIL: Shotwell reported a locked database:"; grep -i "locked" "$root/shotwell.log"; status=1
fi
if [ "$count" != 40 ]; then
    echo "FAIL: Shotwell imported $count of 40 pictures"; status=1
fi
reads=$(sed -n 's/^read \([0-9]*\) .*/\1/p' "$root/probe.log")
if [ -z "$reads" ] || [ "$reads" -lt 5 ]; then
    echo "FAIL: the reader read the library only ${reads:-0} times"; status=1
fi
[ $status = 0 ] && echo "Shotwell imported all 40 pictures while the library was read"
exit $status
