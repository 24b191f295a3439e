#!/usr/bin/env bash
# Re-formats every C++ source under version control with .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' '*.hpp' | xargs -r clang-format -i
