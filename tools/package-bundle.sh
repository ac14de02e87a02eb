#!/usr/bin/env bash
# Makes a vendor's branded Debian package from its bundle, in one command:
#
#   tools/package-bundle.sh BUNDLE [OUTPUT_DIR] [--executable PASSEPARTOUT]
#
# BUNDLE is a bundle as `passepartout --bundle` runs it, with an icon.svg at its top. The package's
# name, application id, version, icon, desktop entry and metainfo come from its Info.json
# (docs/packaging.md lists the keys). Without --executable the container is built first into
# ./build (or $PASSEPARTOUT_BUILD_DIR). The package lands in OUTPUT_DIR (default: the current
# directory) as <name>_<version>_<arch>.deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}

bundle=""
output=""
executable=""
while [ $# -gt 0 ]; do
  case "$1" in
    --executable) executable=${2:?--executable needs a path}; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "package-bundle: unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$bundle" ]; then bundle=$1; elif [ -z "$output" ]; then output=$1; else
         echo "package-bundle: too many arguments" >&2; exit 2; fi; shift ;;
  esac
done
if [ -z "$bundle" ] || [ ! -f "$bundle/Info.json" ]; then
  echo "package-bundle: give a bundle directory (one with Info.json); see --help" >&2
  exit 2
fi
output=${output:-$PWD}

if [ -z "$executable" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PASSEPARTOUT_BUILD_TYPE:-RelWithDebInfo}"
  fi
  ninja -C "$build" -j"${PASSEPARTOUT_JOBS:-2}" passepartout
  executable=$build/src/app/passepartout
fi
version=$("$executable" --version | head -n 1 | awk '{print $2}')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$output"
cmake -DBUNDLE="$bundle" -DEXECUTABLE="$executable" -DCONTAINER_VERSION="$version" \
      -DOUTPUT_DIR="$output" -DWORK_DIR="$work/package" -P "$root/cmake/BundleApp.cmake"
