#!/usr/bin/env bash
# Fails, naming the file and line, on every #include "..." under the source folder that runs up
# the order of its layers (<folder>/layers.txt), reaches a folder that is in no layer, or climbs
# with "../". Usage: tools/check-layers.sh [source folder, default src]
set -euo pipefail
root=${1:-$(realpath --relative-to=. "$(dirname "$0")/../src")}
root=${root%/}
[ -f "$root/layers.txt" ] || { echo "check-layers: no $root/layers.txt" >&2; exit 2; }

# Every quoted include, as "file:line:path".
includes=$(cd "$root" && grep -rnE --include='*.h' --include='*.cpp' --include='*.in' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' . |
    sed -E 's|^\./||; s|^([^:]*):([0-9]+):.*#[[:space:]]*include[[:space:]]*"([^"]*)".*|\1:\2:\3|' || true)

printf '%s\n' "$includes" | awk -v layers="$root/layers.txt" '
    BEGIN {
        while ((getline line < layers) > 0) {
            sub(/#.*/, "", line)
            n = split(line, word, /[ \t]+/)
            first = 0
            for (i = 1; i <= n; ++i) {
                if (word[i] == "") continue
                if (!first) { first = word[i]; known[first] = 1; continue }
                if (word[i] ~ /^!/) {
                    denied = substr(word[i], 2)
                    if (!(denied in known)) {
                        printf "%s: %s refuses %s, which is not listed above it\n", layers, first, denied
                        bad = 1
                    }
                    refused[first, denied] = 1
                    continue
                }
                if (!(word[i] in known)) {
                    printf "%s: %s builds on %s, which is not listed above it\n", layers, first, word[i]
                    bad = 1
                }
                may[first, word[i]] = 1
            }
            if (first) order[++count] = first
        }
        # What each layer builds on in turn: the lines come lowest first.
        for (a = 1; a <= count; ++a)
            for (b = 1; b < a; ++b)
                if ((order[a], order[b]) in may)
                    for (c = 1; c < b; ++c)
                        if ((order[b], order[c]) in may) may[order[a], order[c]] = 1
        # A layer refused on a line stays refused, whatever the layers it builds on may use.
        for (pair in refused) delete may[pair]
    }
    # The layer of a folder: the longest layer that holds it.
    function layer_of(folder,   best, l) {
        best = ""
        for (l in known)
            if ((folder == l || index(folder, l "/") == 1) && length(l) > length(best)) best = l
        return best
    }
    function folder_of(path) { return path ~ /\// ? substr(path, 1, match(path, /\/[^\/]*$/) - 1) : "" }
    $0 == "" { next }
    {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        target = substr(rest, length(line) + 2)
        from = layer_of(folder_of(file))
        if (from == "") { printf "%s:%s: the file is in no layer of %s\n", file, line, layers; bad = 1; next }
        if (target ~ /(^|\/)\.\.\//) { printf "%s:%s: includes %s through ../\n", file, line, target; bad = 1; next }
        if (target !~ /\//) next # beside the file
        to = layer_of(folder_of(target))
        if (to == "") { printf "%s:%s: includes %s, which is in no layer\n", file, line, target; bad = 1; next }
        if (to != from && !((from, to) in may)) {
            printf "%s:%s: includes %s: %s may not use %s\n", file, line, target, from, to
            bad = 1
        }
    }
    END { exit bad }
' || { echo "check-layers: includes that break the layers of $root (order: $root/layers.txt)" >&2; exit 1; }
echo "check-layers: every include of $root keeps to its layers"
