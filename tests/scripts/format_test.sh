#!/usr/bin/env bash
# Every C and C++ source of the project follows the project's .clang-format.
set -euo pipefail
src=$2
cd "$src"
unformatted=()
while IFS= read -r f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done < <(find inc NetDevice Tools tests tools bench -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp')
if ((${#unformatted[@]})); then
    echo "not formatted (run clang-format -i):"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
echo "all sources follow .clang-format"
