#!/usr/bin/env bash
# Fails when a C++ source under version control differs from .clang-format's layout.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' 2>/dev/null)
((${#files[@]})) || exit 0
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/tavrolin-format.log; then
  grep -m 20 'error:' /tmp/tavrolin-format.log || true
  echo "format check failed: run scripts/format.sh"
  exit 1
fi
echo "format check passed (${#files[@]} files)"
