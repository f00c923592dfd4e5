#!/usr/bin/env bash
# Every C++ file in the tree is as clang-format writes it (.clang-format at
# the root), so style never needs a reviewer. Fixtures that are wrong on
# purpose are left out. Usage: check.sh <source root>
set -euo pipefail
cd "$1"
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/setup installs it)"; exit 1; }
# Files git knows or would add (new ones too); outside a clone, every file.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h'; }
else
  list() { find . \( -name '*.cpp' -o -name '*.h' \) -not -path '*/build*' | sed 's#^\./##'; }
fi
mapfile -t files < <(list | grep -Ev '^tests/(layering|format)/fixture/' || true)
((${#files[@]})) || { echo "no C++ files found under $1"; exit 1; }
if ! out=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  grep -E '^[^ ].*: error:' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  echo "run: clang-format -i <file>"
  exit 1
fi
echo "ok: ${#files[@]} files formatted"
