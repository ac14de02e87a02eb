#!/usr/bin/env python3
"""Checks the Debian packages the way a user and a vendor meet them.

The demo's package and a vendor's branded package (the demo bundle under another name, made with
tools/package-bundle.sh) go through lintian, desktop-file-validate and appstreamcli; bundles with
values that must not reach a file name, a desktop entry or a control file are refused. As root,
both packages are then installed side by side with apt, each installed program is started under
Xvfb with the bundle installed with it (the page loads and the container answers its calls), and
the packages are removed again, also when a step fails.

When that cycle cannot run (not root, or the packages are already installed) the check fails in CI
(CI set in the environment) and says why; elsewhere it ends with status 77, which ctest reports as
skipped, and prints the reason.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

VENDOR = {
    "CFBundleName": "Example Photo Studio",
    "CFBundleIdentifier": "com.example.photostudio",
    "CFBundleShortVersionString": "2.3.1",
    "CFBundleVersion": "231",
    "PassepartoutPackage": {
        "summary": "Photo books and calendars from Example",
        "maintainer": "Example Support <support@example.com>",
        "homepage": "https://example.com/studio",
    },
}

# Values a vendor's Info.json may hold that would change a path, a desktop entry, a control file or
# a man page: each must stop the packaging with nothing written.
REFUSED = [
    ("identifier leaving the folder", {"CFBundleIdentifier": "../../etc/passwd"}),
    ("identifier with a shell command", {"CFBundleIdentifier": "com.example.x;touch /tmp/pwned"}),
    ("identifier with a hyphen", {"CFBundleIdentifier": "com.example.photo-studio"}),
    ("identifier of one part", {"CFBundleIdentifier": "photostudio"}),
    ("name with a line break", {"CFBundleName": "Studio\nExec=/bin/sh"}),
    ("name with markup", {"CFBundleName": "Studio <b>bold</b>"}),
    ("name with a backslash", {"CFBundleName": "Studio\\nExec"}),
    ("name starting with a dot", {"CFBundleName": ".TH evil"}),
    ("version with a revision", {"CFBundleShortVersionString": "1.0-1"}),
    ("version with a path", {"CFBundleShortVersionString": "1/../../x"}),
    ("no version", {"CFBundleShortVersionString": ""}),
    ("version too long for the changelog", {"CFBundleShortVersionString": "1." + "0" * 60}),
    ("package name with a slash", {"PassepartoutPackage": {"name": "../evil"}}),
    ("package name in upper case", {"PassepartoutPackage": {"name": "Studio"}}),
    ("maintainer without an address", {"PassepartoutPackage": {"maintainer": "Example Support"}}),
    ("maintainer with a line break",
     {"PassepartoutPackage": {"maintainer": "Example\nDepends: evil <support@example.com>"}}),
    ("homepage that is a script", {"PassepartoutPackage": {"homepage": "javascript:alert(1)"}}),
    ("categories with an extra key", {"PassepartoutPackage": {"categories": "Graphics;\nExec=evil;"}}),
    ("summary with a line break", {"PassepartoutPackage": {"summary": "Photo books\nDepends: evil"}}),
]


def run(command, **kwargs):
    print("+ " + " ".join(command), flush=True)
    return subprocess.run(command, stdin=subprocess.DEVNULL, text=True, errors="replace", **kwargs)


def vendor_bundle(demo_bundle, folder, info):
    """The demo bundle under the vendor's Info.json values, with `info` changed in it."""
    shutil.copytree(demo_bundle, folder)
    with open(os.path.join(folder, "Info.json")) as handle:
        merged = json.load(handle)
    merged.update({key: value for key, value in VENDOR.items() if key != "PassepartoutPackage"})
    package = dict(VENDOR["PassepartoutPackage"])
    for key, value in info.items():
        if key == "PassepartoutPackage":
            package.update(value)
        else:
            merged[key] = value
    merged["PassepartoutPackage"] = package
    with open(os.path.join(folder, "Info.json"), "w") as handle:
        json.dump(merged, handle)


def make_package(bundle, output, executable):
    return run(["bash", os.path.join(ROOT, "tools", "package-bundle.sh"), bundle, output, "--executable", executable],
               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def validate(deb, work, failures):
    """Runs the three validators on a package; adds what they report to `failures`."""
    lint = run(["lintian", "--pedantic", "--fail-on", "error,warning,pedantic", deb],
               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    tags = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:", "P:")]
    if lint.returncode != 0 or tags:
        failures.append(f"lintian on {deb}: {lint.stdout.strip()}")
    recommends = run(["dpkg-deb", "--field", deb, "Recommends"], stdout=subprocess.PIPE).stdout
    if "hunspell-en-us" not in recommends:
        failures.append(f"{deb} does not recommend spelling dictionaries: {recommends.strip()!r}")
    tree = os.path.join(work, "tree-" + os.path.basename(deb))
    run(["dpkg-deb", "-x", deb, tree], check=True)
    share = os.path.join(tree, "usr", "share")
    for desktop in os.listdir(os.path.join(share, "applications")):
        result = run(["desktop-file-validate", os.path.join(share, "applications", desktop)],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0 or result.stdout.strip():
            failures.append(f"desktop-file-validate on {desktop}: {result.stdout.strip()}")
    for metainfo in os.listdir(os.path.join(share, "metainfo")):
        result = run(["appstreamcli", "validate", "--no-net", "--pedantic", os.path.join(share, "metainfo", metainfo)],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0 or "Validation was successful." not in result.stdout or "pedantic:" in result.stdout:
            failures.append(f"appstreamcli on {metainfo}: {result.stdout.strip()}")
    return tree


def check_layout(tree, package, app_id, failures):
    """The files the desktop needs, named after the package and the application id."""
    usr = os.path.join(tree, "usr")
    expected = [f"bin/{package}", f"share/{package}/bundle/Info.json", f"share/applications/{app_id}.desktop",
                f"share/metainfo/{app_id}.metainfo.xml", f"share/icons/hicolor/scalable/apps/{app_id}.svg",
                f"share/man/man1/{package}.1.gz", f"share/doc/{package}/copyright",
                f"share/doc/{package}/changelog.gz"]
    expected += [f"share/icons/hicolor/{size}x{size}/apps/{app_id}.png" for size in (16, 24, 32, 48, 64, 128, 256, 512)]
    for path in expected:
        if not os.path.isfile(os.path.join(usr, path)):
            failures.append(f"{package}: {path} is missing")
    desktop = os.path.join(usr, "share", "applications", f"{app_id}.desktop")
    if os.path.isfile(desktop):
        with open(desktop) as handle:
            lines = handle.read().splitlines()
        for line in (f"Icon={app_id}", f"Exec={package}", f"StartupWMClass={app_id}"):
            if line not in lines:
                failures.append(f"{package}: the desktop entry lacks {line}")
    png = os.path.join(usr, "share", "icons", "hicolor", "48x48", "apps", f"{app_id}.png")
    if os.path.isfile(png):
        size = run(["identify", "-format", "%wx%h", png], stdout=subprocess.PIPE).stdout.strip()
        if size != "48x48":
            failures.append(f"{package}: the 48 px icon is {size}")


def smoke(program, expect, timeout):
    """Starts an installed program under Xvfb with its installed bundle; True when its page passed."""
    version = run([program, "--version"], stdout=subprocess.PIPE).stdout.strip()
    if not version.startswith("Passepartout "):
        print(f"{program} --version printed {version!r}", file=sys.stderr)
        return False
    command = [sys.executable, os.path.join(ROOT, "tests", "e2e", "run_e2e.py"), "--app", program,
               "--timeout", str(timeout), "--env",
               "PASSEPARTOUT_TEST_DRIVER=" + os.path.join(ROOT, "tests", "e2e", "drivers", "smoke.js")]
    for text in expect:
        command += ["--expect", text]
    return run(command).returncode == 0


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return "install ok installed" in result.stdout


# The exit status of a run that passed what it checked but left the install cycle out (ctest's
# SKIP_RETURN_CODE of the test).
SKIPPED = 77


def in_ci():
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def install_blocker(debs):
    """Why the packages cannot be installed, started and removed on this machine; None when they can."""
    if os.geteuid() != 0:
        return "not running as root"
    already = [name for name in sorted(debs) if installed(name)]
    if already:
        return f"already installed on this machine and left alone: {', '.join(already)}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the built container")
    parser.add_argument("--bundle", required=True, help="the assembled demo bundle")
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--no-install", action="store_true", help="only make and validate the packages")
    args = parser.parse_args()

    for tool in ("lintian", "desktop-file-validate", "appstreamcli", "rsvg-convert", "dpkg-deb", "identify"):
        if not shutil.which(tool):
            print(f"{tool} is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1

    failures = []
    work = tempfile.mkdtemp(prefix="pp-package-")
    try:
        output = os.path.join(work, "out")
        demo = make_package(args.bundle, output, args.app)
        vendor_root = os.path.join(work, "vendor")
        vendor_bundle(args.bundle, vendor_root, {})
        vendor = make_package(vendor_root, output, args.app)
        for result in (demo, vendor):
            if result.returncode != 0:
                print(result.stdout[-5000:])
                failures.append("packaging failed")
        debs = {name.split("_")[0]: os.path.join(output, name) for name in os.listdir(output) if name.endswith(".deb")}
        if sorted(debs) != ["example-photo-studio", "passepartout"]:
            failures.append(f"packages made: {sorted(debs)}")
            return report(failures)
        with open(os.path.join(args.bundle, "Info.json")) as handle:
            demo_id = json.load(handle)["CFBundleIdentifier"]
        check_layout(validate(debs["passepartout"], work, failures), "passepartout", demo_id, failures)
        check_layout(validate(debs["example-photo-studio"], work, failures), "example-photo-studio",
                     VENDOR["CFBundleIdentifier"], failures)

        for label, info in REFUSED:
            folder = os.path.join(work, "refused", label.replace(" ", "-"))
            vendor_bundle(args.bundle, folder, info)
            out = os.path.join(folder + "-out")
            result = make_package(folder, out, args.app)
            made = os.listdir(out) if os.path.isdir(out) else []
            if result.returncode == 0 or made:
                failures.append(f"a bundle with {label} was packaged: {made}")
            elif "Info.json" not in result.stdout:
                failures.append(f"a bundle with {label} was refused without naming Info.json: {result.stdout[-500:]}")

        if failures or args.no_install:
            return report(failures)
        blocker = install_blocker(debs)
        if blocker:
            # In CI the install cycle is part of the check: what keeps it from running fails it.
            # Elsewhere the check stops short of it, and says so.
            if in_ci():
                failures.append(f"the install, start and removal cannot run in CI: {blocker}")
                return report(failures)
            print(f"package check: the packages passed; SKIPPED their install, start and removal: {blocker} "
                  "(in CI this fails)")
            return SKIPPED
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            result = run(["apt-get", "install", "-y", "-q", "--no-install-recommends", debs["passepartout"],
                          debs["example-photo-studio"]], env=env)
            if result.returncode != 0:
                failures.append("apt-get install failed")
                return report(failures)
            if not smoke("/usr/bin/passepartout", ["E2E-SMOKE shortVersion=0.1 ", "title=Passepartout Demo"],
                         args.timeout):
                failures.append("the installed demo did not pass its smoke test")
            if not smoke("/usr/bin/example-photo-studio", ["E2E-SMOKE shortVersion=2.3.1 buildNumber=231"],
                         args.timeout):
                failures.append("the installed vendor package did not pass its smoke test")
        finally:
            result = run(["apt-get", "remove", "--purge", "-y", "-q", "passepartout", "example-photo-studio"], env=env)
            if result.returncode != 0 or any(installed(name) for name in debs):
                failures.append("the packages could not be removed")
            for path in ("/usr/bin/passepartout", "/usr/share/passepartout", "/usr/share/example-photo-studio"):
                if os.path.exists(path):
                    failures.append(f"{path} is left after the removal")
        return report(failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(failures):
    for failure in failures:
        print("PACKAGE FAIL: " + failure, file=sys.stderr)
    print("package check: " + ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
