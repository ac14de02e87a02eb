#!/usr/bin/env bash
# Builds the base and core unit tests with AddressSanitizer and UndefinedBehaviorSanitizer in the
# clang tree the fuzz targets use (build-fuzz) and runs them. The end-to-end tests and the shell's
# tests are left out: they run the web engine, whose own processes are not built with the
# sanitizers. (-DPASSEPARTOUT_SANITIZE=ON builds a GCC tree with the same sanitizers by hand.)
#
#   scripts/sanitize.sh                 every base and core test executable
#   scripts/sanitize.sh server_tests    only these
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(grep -rhoE "pp_add_unit_test\([a-z_]+" "$root/tests/base" "$root/tests/core" |
    sed 's/pp_add_unit_test(//' | sort -u)
fi
# shellcheck source=scripts/sanitized-tree.sh
. "$root/scripts/sanitized-tree.sh"
build=$sanitized_build
ninja -C "$build" -j"${PASSEPARTOUT_JOBS:-2}" "${targets[@]}"

# GLib's and fontconfig's caches live as long as the process; they are no leaks of ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The executables run side by side, as many at a time as the build's jobs (ctest runs the same
# tests in parallel too); each one's status lands next to its log.
jobs=${PASSEPARTOUT_JOBS:-2}
run_one() {
  local target=$1 binary status=0
  binary=$(find "$build/tests" -type f -name "$target" -perm -u+x | head -1)
  if [ -z "$binary" ]; then
    echo "no executable $target in $build/tests" >"$build/$target.log"
    status=127
  else
    (cd "$(dirname "$binary")" && "$binary" --gtest_brief=1 >"$build/$target.log" 2>&1) || status=$?
  fi
  echo "$status" >"$build/$target.status"
  echo "sanitize: $target $([ "$status" -eq 0 ] && echo passed || echo "failed ($status)")"
}
for target in "${targets[@]}"; do
  rm -f "$build/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$target" &
done
wait
failed=()
for target in "${targets[@]}"; do
  if [ "$(cat "$build/$target.status" 2>/dev/null)" != 0 ]; then
    failed+=("$target")
    echo "sanitize: $target" >&2
    tail -40 "$build/$target.log" >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize: failed: ${failed[*]} (logs in $build)" >&2
  exit 1
fi
echo "sanitize: ${#targets[@]} test executable(s) passed under ASan and UBSan"
