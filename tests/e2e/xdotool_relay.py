#!/usr/bin/env python3
"""Runs the application (the arguments after "--") and types for its page.

Inside the test's X display: every log line of the application that holds "E2E-XDOTOOL <arguments>"
runs `xdotool <arguments>` (split as a shell would, never run by a shell). The page asks for keys
this way and watches what they did. Everything the application prints is passed on; the exit code
is the application's.
"""
import shlex
import subprocess
import sys

MARKER = "E2E-XDOTOOL "


def main():
    command = sys.argv[sys.argv.index("--") + 1:]
    app = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace", bufsize=1)
    for line in app.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        at = line.find(MARKER)
        if at < 0:
            continue
        arguments = shlex.split(line[at + len(MARKER):].strip())
        try:
            done = subprocess.run(["xdotool"] + arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=15)
            report = f"exit {done.returncode} {done.stdout.strip()}"
        except subprocess.TimeoutExpired:
            report = "no answer within 15 s"
        sys.stdout.write(f"xdotool {' '.join(arguments)}: {report}\n")
        sys.stdout.flush()
    return app.wait()


if __name__ == "__main__":
    sys.exit(main())
