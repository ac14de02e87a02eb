#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy, every warning an error, on the C++ sources
# that changed since a base commit. The base is the commit named in .ci/tidy-base: the tree up to
# it was checked, so each run only looks at what came after (a whole-tree run takes about 15 s of
# CPU per file). A changed header is checked through the source file of the same name.
#
#   scripts/tidy.sh                 changed since .ci/tidy-base, compile database in build/
#   scripts/tidy.sh --base REV      changed since REV
#   scripts/tidy.sh --all           every source file in the compile database
#   PASSEPARTOUT_BUILD_DIR=DIR      the build directory holding compile_commands.json
#
# After fixing what it reports, advance .ci/tidy-base to the checked commit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${PASSEPARTOUT_BUILD_DIR:-$root/build}
database="$build/compile_commands.json"
if [ ! -f "$database" ]; then
  echo "tidy: no $database (configure the build first)" >&2
  exit 1
fi

mode=changed
base=$(tr -d '[:space:]' < .ci/tidy-base)
while [ $# -gt 0 ]; do
  case "$1" in
    --all) mode=all ;;
    --base) base="$2"; shift ;;
    *) echo "tidy: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# Source files the compile database knows, relative to the repository.
mapfile -t known < <(python3 -c '
import json, os, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/"):
        print(os.path.relpath(path, root))
' "$database" "$root" | sort -u)

candidates=()
if [ "$mode" = all ]; then
  candidates=("${known[@]}")
else
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    # A shallow clone may lack the base: check what the newest commit changed.
    echo "tidy: base $base not in this clone; checking the files of the newest commit" >&2
    base=$(git rev-parse HEAD~1 2>/dev/null || git hash-object -t tree /dev/null)
  fi
  while IFS= read -r file; do
    case "$file" in
      *.cpp) candidates+=("$file") ;;
      *.h) candidates+=("${file%.h}.cpp") ;;
    esac
  done < <(git diff --name-only --diff-filter=d "$base" HEAD -- 'src/*' 'tests/*' 'bench/*')
fi

files=()
for file in "${candidates[@]}"; do
  [ -f "$file" ] || continue
  if printf '%s\n' "${known[@]}" | grep -qxF "$file"; then files+=("$file"); fi
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: nothing to check since $base"
  exit 0
fi

echo "tidy: checking ${#files[@]} file(s)"
jobs=$(nproc)
if printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>/dev/null; then
  echo "tidy: ${#files[@]} file(s) clean"
else
  echo "tidy: clang-tidy reported the problems above" >&2
  exit 1
fi
