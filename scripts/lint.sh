#!/usr/bin/env bash
# Fails when a tracked C++ file drifts from the repository's .clang-format. `--fix` rewrites them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format for all files (starting one per file costs most of the time); only when some
# differ is each file checked alone to name them.
if clang-format --dry-run --Werror "${files[@]}" >/dev/null 2>&1; then
  echo "lint: ${#files[@]} files match .clang-format"
  exit 0
fi
drifted=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then drifted+=("$file"); fi
done
if [ ${#drifted[@]} -gt 0 ]; then
  echo "lint: ${#drifted[@]} file(s) differ from .clang-format (run scripts/lint.sh --fix):" >&2
  printf '  %s\n' "${drifted[@]}" >&2
  for file in "${drifted[@]:0:3}"; do clang-format --dry-run "$file" 2>&1 | head -20 >&2; done
  exit 1
fi
echo "lint: ${#files[@]} files match .clang-format"
