#!/usr/bin/env bash
# Sets everything up and runs all tests (unit and end-to-end) with ctest. At the end, also when a
# stage fails, prints the wall time of each stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}

# Each stage: its name, its wall time in seconds and how it ended.
stage_lines=()
current_stage=""
current_start=0
begin_stage() {
  current_stage=$1
  current_start=$(date +%s)
}
end_stage() {  # ok | failed
  stage_lines+=("$current_stage $(($(date +%s) - current_start)) $1")
  current_stage=""
}
# Runs one stage; its status is returned, so that the caller decides whether the run goes on.
stage() {
  local name=$1 status=0
  shift
  begin_stage "$name"
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then end_stage ok; else end_stage failed; fi
  return "$status"
}
print_stage_times() {
  # A stage cut short (an interrupt) still shows how long it ran.
  [ -n "$current_stage" ] && end_stage interrupted
  local line name seconds result total=0
  echo
  echo "stage      wall time  result"
  for line in "${stage_lines[@]}"; do
    read -r name seconds result <<<"$line"
    total=$((total + seconds))
    printf '%-10s %4d:%02d    %s\n' "$name" $((seconds / 60)) $((seconds % 60)) "$result"
  done
  printf '%-10s %4d:%02d\n' total $((total / 60)) $((total % 60))
}
trap print_stage_times EXIT

stage deps bash "$root/scripts/install-deps.sh"
# House rules first: a formatting slip fails the run before anything is built.
stage lint bash "$root/scripts/lint.sh"
stage build bash "$root/scripts/build.sh"
status=0
stage ctest bash -c 'cd "$1" && ctest --output-on-failure -j2 --timeout 300' ctest "$build" || status=$?
# clang-tidy on the sources changed since the last checked commit (.ci/tidy-base).
stage tidy env PASSEPARTOUT_BUILD_DIR="$build" bash "$root/scripts/tidy.sh" || status=1
# The base and core unit tests once more, built with AddressSanitizer and UBSan, then each fuzz
# target from its committed seeds for a short fixed time. PASSEPARTOUT_QUICK=1 leaves both out of
# a local run; CI always runs them.
if [ "${PASSEPARTOUT_QUICK:-0}" != 1 ] || [ -n "${CI:-}" ]; then
  stage sanitize bash "$root/scripts/sanitize.sh" || status=1
  stage fuzz bash "$root/scripts/fuzz.sh" || status=1
fi
exit $status
