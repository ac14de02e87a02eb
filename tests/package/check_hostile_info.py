#!/usr/bin/env python3
"""Packages bundles whose Info.json texts try to become code or control fields.

tools/package-bundle.sh writes a CPack configuration (CMake code) and, through CPack, a Debian
control file from a vendor's Info.json. A text must never close a CMake bracket and run a command,
nor start a line of the control file of its own (a `Pre-Depends:` field). Each bundle here is either
refused with a message naming the key, or packaged with its texts as plain text in a well formed
control file; no command a text spells out may run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_package import make_package, run, vendor_bundle  # noqa: E402

# The fields CPack writes; anything else in the control file came from a text of the bundle.
FIELDS = {"Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Depends", "Recommends", "Section",
          "Priority", "Homepage", "Description"}


def command_in_description(marker):
    """A description that, pasted into a [==[ ]==] bracket and wrapped, closes it and runs file(TOUCH)."""
    return ("a" * 60 + " ]==])#x[[ file(TOUCH " + marker + ") #" + "b" * 72 + " set(y [==[ Pre-Depends: evil")


def control_fields(deb):
    """The control file as (name, value) pairs, continuation lines joined to their field with newlines."""
    text = run(["dpkg-deb", "--field", deb], stdout=subprocess.PIPE, check=True).stdout
    fields = []
    for line in text.rstrip("\n").split("\n"):
        if line.startswith(" ") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
        else:
            name, _, value = line.partition(": ")
            fields.append((name, value))
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the built container")
    parser.add_argument("--bundle", required=True, help="the assembled demo bundle")
    args = parser.parse_args()

    failures = []
    work = tempfile.mkdtemp(prefix="pp-hostile-")
    marker = os.path.join(work, "command-ran")
    refused = [
        ("a description that closes the CMake bracket", "PassepartoutPackage.description",
         {"PassepartoutPackage": {"description": command_in_description(marker)}}),
        ("a summary with ]==] before a Pre-Depends line", "PassepartoutPackage.summary",
         {"PassepartoutPackage": {"summary": "Photo books ]==] x", "description": "a" * 70 + " Pre-Depends: evil"}}),
        ("a description with a line break before a field", "PassepartoutPackage.description",
         {"PassepartoutPackage": {"description": "Photo books.\nPre-Depends: evil"}}),
    ]
    description = "Photo books and calendars. " + "word " * 12 + "Pre-Depends: evil, Depends: more " + "x" * 60
    summary = "Photo books: Pre-Depends: evil"
    maintainer = "Evil ]==]) Studio <support@example.com>"
    plain = {"CFBundleName": "Studio ]==] Deluxe",
             "PassepartoutPackage": {"name": "studio-deluxe", "summary": summary, "description": description,
                                     "maintainer": maintainer}}
    try:
        for number, (label, key, info) in enumerate(refused):
            folder = os.path.join(work, f"refused-{number}")
            vendor_bundle(args.bundle, folder, info)
            out = folder + "-out"
            result = make_package(folder, out, args.app)
            made = os.listdir(out) if os.path.isdir(out) else []
            if result.returncode == 0 or made:
                failures.append(f"a bundle with {label} was packaged: {made}")
            elif f"Info.json: {key}" not in result.stdout:
                failures.append(f"a bundle with {label} was refused without naming {key}: {result.stdout[-1500:]}")

        folder = os.path.join(work, "plain")
        vendor_bundle(args.bundle, folder, plain)
        out = folder + "-out"
        result = make_package(folder, out, args.app)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")] if os.path.isdir(out) else []
        if result.returncode != 0 or len(debs) != 1:
            failures.append(f"the bundle with texts that look like code or fields was not packaged: "
                            f"{result.stdout[-3000:]}")
        else:
            fields = control_fields(os.path.join(out, debs[0]))
            names = [name for name, _ in fields]
            unexpected = [name for name in names if name not in FIELDS]
            if unexpected or len(set(names)) != len(names):
                failures.append(f"the control file holds fields it should not: {names}")
            values = dict(fields)
            lines = values.get("Description", "").split("\n")
            if lines[0] != summary or any(not line.startswith(" ") for line in lines[1:]):
                failures.append(f"the control file's description is not the summary and indented lines: {lines}")
            elif " ".join(line.strip() for line in lines[1:]) != " ".join(description.split()):
                failures.append(f"the control file's description is not the bundle's text: {lines[1:]}")
            if values.get("Maintainer") != maintainer:
                failures.append(f"the control file's maintainer is {values.get('Maintainer')!r}")
            if values.get("Package") != "studio-deluxe":
                failures.append(f"the control file's package is {values.get('Package')!r}")
        if os.path.exists(marker):
            failures.append("a command written in Info.json ran while packaging")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("PACKAGE FAIL: " + failure, file=sys.stderr)
    print("hostile Info.json check: " + ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
