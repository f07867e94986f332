#!/bin/sh
# Checks that every C and C++ source of the project is formatted as
# .clang-format says: prints the files that are not and fails, so that a
# change brings its own formatting instead of a later sweep.
# Usage: tools/check-format.sh [--fix]
set -e
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is not installed: apt-get install clang-format" >&2; exit 1; }
if command -v git >/dev/null 2>&1 && git rev-parse --git-dir >/dev/null 2>&1; then
  files=$(git ls-files -- '*.c' '*.h' '*.cpp' | grep -v '^tests/fuzz/corpus/' || true)
else
  files=$(find include src app tests bench examples -name '*.c' -o -name '*.h' -o -name '*.cpp' | grep -v '^tests/fuzz/corpus/')
fi
[ -n "$files" ] || exit 0
if [ "${1:-}" = "--fix" ]; then
  echo "$files" | xargs clang-format -i
  exit 0
fi
bad=""
for f in $files; do
  [ -f "$f" ] || continue
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "Not formatted as .clang-format says (fix with tools/check-format.sh --fix):" >&2
  for f in $bad; do echo "  $f" >&2; done
  exit 1
fi
