#!/usr/bin/env python3
"""A cached rendition as the page sees it: from the page's call to the promise holding the address.

Usage: run.py --app build/src/app/passepartout --bundle build/bench/pictures-page/bundle
              [--bare build/bench/bridge/bare_webkit --page bench/bridge/bare.html] [--runs 3]

Each run starts the real application under Xvfb (in its own D-Bus session, outside test mode, as
users run it) with a fresh home whose Pictures folder holds one
6000 x 4000 JPEG. The page lists the Pictures folder, asks once for the picture's 1024 px rendition
(which renders it), then awaits 1,000 calls of "picture.loadScaledImage" for the same picture and,
in the same loop shape, 1,000 calls of a cheap bridge function. Target: median under 2 ms per
cached call. performance.now() is coarse in the engine, so the mean per call and the median of the
means of batches of 20 calls are printed next to the per-call median.

The peer, in the same run: the bare WebKitGTK window of the bridge benchmark (bench/bridge), whose
page awaits the same kind of call over a bare message handler that answers at once. A cached
rendition's call is an address handed back from a cache, so that round trip is the floor it can
reach; the ratio of the two means is printed.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time


def make_home():
    home = tempfile.mkdtemp(prefix="pp-pictures-bench-")
    pictures = os.path.join(home, "Pictures")
    os.makedirs(pictures)
    os.makedirs(os.path.join(home, "config"))
    # g_get_user_special_dir(G_USER_DIRECTORY_PICTURES) reads this file.
    with open(os.path.join(home, "config", "user-dirs.dirs"), "w") as dirs:
        dirs.write(f'XDG_PICTURES_DIR="{pictures}"\n')
    noise = os.path.join(home, "noise.v")
    subprocess.run(["vips", "gaussnoise", noise, "6000", "4000", "--mean", "128", "--sigma", "40"], check=True)
    subprocess.run(["vips", "colourspace", noise, os.path.join(pictures, "photo.jpg[Q=90]"), "srgb"], check=True)
    os.remove(noise)
    return home


def environment(home):
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/data",
                "XDG_CACHE_HOME": home + "/cache", "PASSEPARTOUT_LOG": "debug", "NO_AT_BRIDGE": "1",
                "GDK_BACKEND": "x11", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
    return env


def run(program, home, seconds=240):
    """The page's RESULT json, or None. program: the command line of the application or the peer."""
    # A private session bus: the application is unique outside test mode, and must neither meet
    # another instance on a shared bus nor leave a bus behind.
    command = ["dbus-run-session", "--"] + program
    process = subprocess.Popen(command, env=environment(home), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, stdin=subprocess.DEVNULL, start_new_session=True)

    def end():
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    watchdog = threading.Timer(seconds, end)
    watchdog.start()
    result = None
    lines = []
    try:
        for line in process.stdout:
            lines.append(line)
            if "RESULT " in line:
                # The container's log shows the page's text with its JSON escapes.
                result = json.loads(line.split("RESULT ", 1)[1].strip().replace('\\"', '"'))
                # Outside test mode the page's closeApplication does not end the process promptly;
                # the figures are in, so the run ends here.
                break
    finally:
        watchdog.cancel()
        end()
        process.wait()
    if result is None or "error" in result:
        print("".join(lines[-40:]))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--bare", default="build/bench/bridge/bare_webkit")
    parser.add_argument("--page", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../bridge/bare.html"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    read_end, write_end = os.pipe()
    display = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24"],
                               pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        os.environ["DISPLAY"] = ":" + numbers.readline().strip()
    results = []
    peers = []
    load_before = os.getloadavg()
    try:
        for _ in range(args.runs):
            for program, into, home_maker in (
                    ([os.path.abspath(args.app), "--bundle", os.path.abspath(args.bundle)], results, make_home),
                    ([os.path.abspath(args.bare), os.path.abspath(args.page)], peers,
                     lambda: tempfile.mkdtemp(prefix="pp-pictures-peer-"))):
                home = home_maker()
                try:
                    result = run(program, home)
                finally:
                    # The engine's helper processes may still be writing there for a moment.
                    for _ in range(10):
                        shutil.rmtree(home, ignore_errors=True)
                        if not os.path.exists(home):
                            break
                        time.sleep(0.5)
                if result is None or "error" in result:
                    print("run failed:", os.path.basename(program[0]), result)
                    continue
                into.append(result)
    finally:
        display.terminate()
        display.wait()
    load_after = os.getloadavg()
    if not results or not peers:
        raise SystemExit("no run of the application or of the peer finished")

    def median_of(part, key):
        return statistics.median(r[part][key] for r in results)

    first = results[0]
    print(f"picture {first['picture']['name']} {first['picture']['width']} x {first['picture']['height']}, "
          f"rendition {first['renditionBytes']} bytes; {len(results)} runs, figures are medians over runs")
    print(f"performance.now() step in the page: {statistics.median(r['timerStepMs'] for r in results):.3f} ms")
    print(f"first call (renders): {statistics.median(r['firstCallMs'] for r in results):.1f} ms")
    for part, title in (("cached", "cached loadScaledImage"), ("bridge", "bridge floor (isFirebaseAvailable)")):
        print(f"{title}, {first[part]['calls']} awaited calls:")
        print(f"  per call median {median_of(part, 'medianMs'):.3f} ms, mean {median_of(part, 'meanMs'):.3f} ms, "
              f"median of batch means {median_of(part, 'medianOfBatchMeansMs'):.3f} ms, "
              f"p99 {median_of(part, 'p99Ms'):.3f} ms, max {median_of(part, 'maxMs'):.3f} ms")
    peer_mean = statistics.median(p["meanMs"] for p in peers)
    print(f"peer: bare WebKitGTK message round trip, {peers[0]['calls']} awaited calls: "
          f"mean {peer_mean:.3f} ms, median {statistics.median(p['medianMs'] for p in peers):.3f} ms")
    print(f"cached loadScaledImage / bare round trip (means): {median_of('cached', 'meanMs') / peer_mean:.2f}; "
          f"bridge floor / bare round trip: {median_of('bridge', 'meanMs') / peer_mean:.2f}")
    mismatches = sum(r["mismatches"] for r in results)
    print(f"cached call, target median < 2 ms: mean {median_of('cached', 'meanMs'):.3f} ms "
          f"({'met' if median_of('cached', 'meanMs') < 2 else 'missed'}); native share: bench/images images_bench"
          + (f"; {mismatches} answers differed from the first address" if mismatches else ""))
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f} (1 min; {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
