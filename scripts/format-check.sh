#!/usr/bin/env bash
# Every tracked C++ source (.cpp, .hpp) is formatted as the repo's
# .clang-format says: clang-format --dry-run -Werror names each file that
# is not and fails.
#   scripts/format-check.sh [FOLDER...]   (default: the whole tree)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ $# -eq 0 ]; then set -- .; fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "$@" | grep -E '\.(cpp|hpp)$' || true)
else
  # A source tree without its history: the files as they stand.
  mapfile -t files < <(find "$@" -path '*/node_modules' -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format-check: no C++ sources in $*" >&2
  exit 1
fi
clang-format --dry-run -Werror "${files[@]}"
echo "format-check: ${#files[@]} files formatted as .clang-format says"
