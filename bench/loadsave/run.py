#!/usr/bin/env python3
"""The load/save module as the page sees it: read and save of a 1 MiB project file, against a
fetch of the same bytes from "_webapp", in one run.

Usage: run.py --app build/src/app/passepartout --bundle build/bench/loadsave/bundle [--runs 3] [--rounds 40]

Each run starts the real application under its own Xvfb (in test mode, in its own D-Bus session)
with a fresh home whose Pictures folder is named through user-dirs.dirs, and a copy of the bundle
holding 1 MiB of random bytes in sync/webapp/bench-1mib.bin. The page fetches those bytes from
"_webapp", saves them through the load/save module ("container.projects" through the AJAX proxy)
and reads them back, interleaved, `--rounds` times each. Target: the module's read and its save
each take at most 1.5 times the "_webapp" fetch (medians over the runs).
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


def make_home(bundle):
    home = tempfile.mkdtemp(prefix="pp-loadsave-bench-")
    pictures = os.path.join(home, "Pictures")
    os.makedirs(pictures)
    os.makedirs(os.path.join(home, "config"))
    os.makedirs(os.path.join(home, "runtime"), mode=0o700)
    # g_get_user_special_dir(G_USER_DIRECTORY_PICTURES) reads this file.
    with open(os.path.join(home, "config", "user-dirs.dirs"), "w") as dirs:
        dirs.write(f'XDG_PICTURES_DIR="{pictures}"\n')
    copy = os.path.join(home, "bundle")
    shutil.copytree(bundle, copy)
    with open(os.path.join(copy, "sync", "webapp", "bench-1mib.bin"), "wb") as payload:
        payload.write(os.urandom(1024 * 1024))
    return home, copy


def environment(home, display):
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/data",
                "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/runtime", "PASSEPARTOUT_LOG": "debug",
                "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                "DISPLAY": display})
    return env


def run(app, bundle, rounds, display, seconds=240):
    """The page's RESULT json."""
    home, copy = make_home(bundle)
    with open(os.path.join(copy, "sync", "webapp", "bench-config.json"), "w") as handle:
        json.dump({"rounds": rounds}, handle)
    command = ["dbus-run-session", "--", app, "--bundle", copy, "testing"]
    process = subprocess.Popen(command, env=environment(home, display), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL, start_new_session=True)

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
                break
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
    finally:
        watchdog.cancel()
        end()
        process.wait()
        shutil.rmtree(home, ignore_errors=True)
    if result is None or "error" in result:
        raise RuntimeError("the page gave no figures: " + (json.dumps(result) if result else "".join(lines[-30:])))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--display", default=":88")
    args = parser.parse_args()

    xvfb = subprocess.Popen(["Xvfb", args.display, "-screen", "0", "1280x1024x24"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    results = []
    try:
        for _ in range(args.runs):
            results.append(run(args.app, args.bundle, args.rounds, args.display))
    finally:
        xvfb.terminate()
        xvfb.wait()

    def figure(key):
        return statistics.median(r[key] for r in results)

    webapp, read, save = figure("webappMedianMs"), figure("readMedianMs"), figure("saveMedianMs")
    print(f"1 MiB, {args.runs} runs of {args.rounds} rounds (medians of the per-run medians; means in brackets)")
    print(f"fetch from _webapp:     {webapp:7.2f} ms  ({figure('webappMeanMs'):.2f})")
    print(f"load/save module read:  {read:7.2f} ms  ({figure('readMeanMs'):.2f})")
    print(f"load/save module save:  {save:7.2f} ms  ({figure('saveMeanMs'):.2f})")
    print(f"read / fetch: {read / webapp:.2f}  (target <= 1.5)")
    print(f"save / fetch: {save / webapp:.2f}  (target <= 1.5)")


if __name__ == "__main__":
    main()
