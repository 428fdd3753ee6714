#!/usr/bin/env bash
# Fails, naming each file, when a tracked .cpp or .h is not as clang-format (the root
# .clang-format) would write it. Usage: tools/check-format.sh [--fix]
#   --fix   formats those files in place instead (then check the diff and commit it)
set -euo pipefail
cd "$(dirname "$0")/.."

# tests/layering/planted/ is data, not code: its includes are in the order the layering test
# expects them, and that test checks the line numbers clang-format's include sorting would move.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:tests/layering/planted/**')
else # an exported tree: the same files, found on disk
    mapfile -t files < <(find bench fuzz src tests \( -name '*.cpp' -o -name '*.h' \) \
        -not -path 'tests/layering/planted/*' | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format: no tracked .cpp or .h file" >&2; exit 2; }

if [ "${1:-}" = --fix ]; then
    clang-format -i -- "${files[@]}"
    echo "check-format: formatted ${#files[@]} files"
    exit 0
fi

# One run over every file; its messages ("<file>:<line>:<column>: error: ...") name the files.
out=$(clang-format --dry-run --Werror -- "${files[@]}" 2>&1) && rc=0 || rc=$?
mapfile -t bad < <(printf '%s\n' "$out" | sed -nE 's/^(.+):[0-9]+:[0-9]+: error: .*/\1/p' | sort -u)
if [ "$rc" -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
    printf '%s\n' "$out" >&2
    echo "check-format: clang-format failed" >&2
    exit 2
fi
if [ ${#bad[@]} -gt 0 ]; then
    printf '%s\n' "${bad[@]}" >&2
    echo "check-format: ${#bad[@]} files are not clang-formatted (tools/check-format.sh --fix formats them)" >&2
    exit 1
fi
echo "check-format: all ${#files[@]} files are clang-formatted"
