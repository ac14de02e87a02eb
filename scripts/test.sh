#!/usr/bin/env bash
# Sets everything up and runs all tests (unit and end-to-end) with ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# House rules first: a formatting slip fails the run before anything is built.
bash "$root/scripts/lint.sh"
bash "$root/scripts/build.sh"
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}
status=0
(cd "$build" && ctest --output-on-failure -j2 --timeout 300) || status=$?
# clang-tidy on the sources changed since the last checked commit (.ci/tidy-base).
PASSEPARTOUT_BUILD_DIR="$build" bash "$root/scripts/tidy.sh" || status=1
# The base and core unit tests once more, built with AddressSanitizer and UBSan, then each fuzz
# target from its committed seeds for a short fixed time. PASSEPARTOUT_QUICK=1 leaves both out of
# a local run; CI always runs them.
if [ "${PASSEPARTOUT_QUICK:-0}" != 1 ] || [ -n "${CI:-}" ]; then
  bash "$root/scripts/sanitize.sh" || status=1
  bash "$root/scripts/fuzz.sh" || status=1
fi
exit $status
