#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer + UBSan) in their own tree and
# runs each from its committed seed corpus for a fixed time.
#
#   scripts/fuzz.sh                       every target, 25 s each (what CI runs)
#   scripts/fuzz.sh -t 1800 cookie_header one target for half an hour
#
# New inputs found on the way go to build-fuzz/corpus/NAME (not committed); a finding (a crash, a
# sanitizer report, a leak, a timeout, running out of memory) leaves its input in
# build-fuzz/artifacts/ and fails the run, after the other targets ran. Copy inputs worth keeping
# into tests/fuzz/corpus/NAME/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=25
while getopts "t:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# shellcheck source=scripts/sanitized-tree.sh
. "$root/scripts/sanitized-tree.sh"
build=$sanitized_build
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$root/tests/fuzz/corpus" && ls)
fi
ninja -C "$build" -j"${PASSEPARTOUT_JOBS:-2}" "${targets[@]/#/fuzz_}"

# Leaks count as findings: libFuzzer checks after each input that allocated more than it freed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
# Every target runs; any that ends with a finding (a crash, a sanitizer report, a leak, a timeout,
# running out of memory) fails the run afterwards. libFuzzer's own exit status tells: it is zero
# only when the time ran out without a finding.
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  status=0
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -aE "^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==|SUMMARY|INFO: Seed)" "$log" || true
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    tail -30 "$log" >&2
    echo "fuzz: $target failed with status $status (log $log, input in $build/artifacts)" >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s) ran ${seconds}s each without a finding"
