#!/usr/bin/env python3
"""Runs the application (the arguments after "--") under a window manager (openbox) in the test's
X display, as on a desktop where stacking and focus belong to the window manager.

With --dialog-above-main TITLE it watches the window manager's stacking order while the
application runs: every window that is transient for another one (a dialog) must be titled TITLE,
be transient for a window the window manager shows, and stand above it whenever it is seen. When
a dialog was never seen that way, or was once seen otherwise, the run ends with an "E2E-RESULT
FAIL" line; otherwise an "E2E-STACKING" line says what was seen.

With --window-seen TITLE it says at the end whether a window titled TITLE was shown
("E2E-WINDOW: seen 'TITLE'"). The exit code is the application's.
"""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def xprop(*arguments):
    done = subprocess.run(["xprop", *arguments], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          errors="replace", timeout=10)
    return done.stdout if done.returncode == 0 else ""


def window_ids(text):
    return [int(value, 16) for value in re.findall(r"0x[0-9a-fA-F]+", text)]


def stacking():
    """The managed windows, bottom to top."""
    return window_ids(xprop("-root", "-notype", "_NET_CLIENT_LIST_STACKING"))


def window_facts(window):
    text = xprop("-id", hex(window), "-notype", "_NET_WM_NAME", "WM_TRANSIENT_FOR")
    name = None
    transient_for = None
    for line in text.splitlines():
        if line.startswith("_NET_WM_NAME"):
            match = re.search(r'= "(.*)"$', line)
            name = match.group(1) if match else ""
        elif line.startswith("WM_TRANSIENT_FOR"):
            ids = re.findall(r"0x[0-9a-fA-F]+", line)
            transient_for = int(ids[0], 16) if ids else None
    return name, transient_for


def start_window_manager(seconds):
    """Starts openbox and waits until it manages the display; a start that ends early (the display
    was not ready for it yet) is tried again. Answers the running process, or None with the reason
    printed."""
    deadline = time.monotonic() + seconds
    errors = tempfile.TemporaryFile(mode="w+")
    manager = None
    while time.monotonic() < deadline:
        if manager is None or manager.poll() is not None:
            manager = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=errors)
        if "window id" in xprop("-root", "_NET_SUPPORTING_WM_CHECK"):
            return manager
        time.sleep(0.05)
    errors.seek(0)
    print("E2E: openbox said: " + errors.read().strip().replace("\n", " | "), flush=True)
    if manager.poll() is None:
        manager.terminate()
        manager.wait()
    return None


class StackingWatch:
    def __init__(self, title):
        self.title = title
        self.stop = threading.Event()
        self.seen_above = 0
        self.failure = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            try:
                self.look()
            except (subprocess.SubprocessError, OSError):
                pass
            time.sleep(0.04)

    def judge(self):
        """What is wrong with the windows now (None when nothing), and how many dialogs stand above
        their window. None for both while a window is still being set up."""
        order = stacking()
        facts = {window: window_facts(window) for window in order}
        if any(name is None for name, _ in facts.values()):
            return None, 0
        main_windows = [window for window, (_, parent) in facts.items() if parent is None]
        above = 0
        for window, (name, parent) in facts.items():
            if parent is None:
                if len(main_windows) > 1:
                    return "windows without a parent: %r" % [facts[w][0] for w in main_windows], 0
                continue
            if name != self.title:
                return "a dialog is titled %r, not %r" % (name, self.title), 0
            if parent not in order:
                return "the dialog %r is transient for a window that is not shown" % name, 0
            if order.index(window) < order.index(parent):
                return "the dialog %r stands below the window it belongs to" % name, 0
            above += 1
        return None, above

    def look(self):
        failure, above = self.judge()
        if failure:
            # The window manager may be between two steps of a change: a failure must hold on a
            # second look.
            time.sleep(0.1)
            failure, above = self.judge()
            if failure and not self.failure:
                self.failure = failure
        self.seen_above += above

    def verdict(self):
        if self.failure:
            return "E2E-RESULT FAIL: %s" % self.failure
        if not self.seen_above:
            return "E2E-RESULT FAIL: no dialog titled %r was seen above the main window" % self.title
        return "E2E-STACKING: the dialog %r stood above the main window" % self.title


class WindowSeen:
    """Watches for a window the window manager shows with the title TITLE."""

    def __init__(self, title):
        self.title = title
        self.stop = threading.Event()
        self.seen = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set() and not self.seen:
            try:
                self.seen = any(window_facts(window)[0] == self.title for window in stacking())
            except (subprocess.SubprocessError, OSError):
                pass
            time.sleep(0.05)

    def verdict(self):
        return "E2E-WINDOW: seen %r" % self.title if self.seen else "E2E-WINDOW: never seen %r" % self.title


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dialog-above-main", metavar="TITLE")
    parser.add_argument("--window-seen", metavar="TITLE")
    arguments, _ = parser.parse_known_args(sys.argv[1:sys.argv.index("--")])
    command = sys.argv[sys.argv.index("--") + 1:]
    if not shutil.which("openbox"):
        print("E2E-RESULT FAIL: openbox is missing (scripts/install-deps.sh installs it)", flush=True)
        return 1
    manager = start_window_manager(60)
    if manager is None:
        print("E2E-RESULT FAIL: the window manager did not start", flush=True)
        return 1
    try:
        watches = []
        if arguments.dialog_above_main:
            watches.append(StackingWatch(arguments.dialog_above_main))
        if arguments.window_seen:
            watches.append(WindowSeen(arguments.window_seen))
        for watch in watches:
            watch.thread.start()
        code = subprocess.run(command, stdin=subprocess.DEVNULL).returncode
        for watch in watches:
            watch.stop.set()
            watch.thread.join()
            print(watch.verdict(), flush=True)
        return code
    finally:
        manager.terminate()
        manager.wait()


if __name__ == "__main__":
    sys.exit(main())
