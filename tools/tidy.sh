#!/usr/bin/env bash
# Runs clang-tidy (the checks of the root .clang-tidy) on every source file of src/ and fails on
# any finding, naming file, line and check. Linux files come from the linux-debug build's
# compile_commands.json; the Windows-only ones (and the shared files with _WIN32 branches) from
# the windows preset's, parsed by clang as mingw-w64 code with the cross compiler's C++ headers.
# Run it after the Linux build (tools/test.sh does); a missing compile database is configured.
#
#   tools/tidy.sh            every file, both databases
#   tools/tidy.sh --linux    the Linux database only
#
# TIDY_JOBS sets the clang-tidy processes (default: nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

windows=1
for arg in "$@"; do
    case $arg in
    --linux) windows=0 ;;
    *) echo "usage: tools/tidy.sh [--linux]" >&2; exit 2 ;;
    esac
done
jobs=${TIDY_JOBS:-$(nproc)}

command -v clang-tidy >/dev/null || { echo "tidy: clang-tidy is not installed" >&2; exit 2; }
database() { # preset: the folder of its compile_commands.json, configured when missing
    local dir=build/$1
    [ -f "$dir/compile_commands.json" ] || cmake --preset "$1" >/dev/null
    echo "$dir"
}

# Prints the src/ files of the database in folder $1, once each. With a second folder $2: only
# those that it lacks or that have _WIN32 branches it does not see, and writes for them a
# database of their own into folder $3 for clang as a mingw-w64 compiler: the target, the cross
# compiler's own C++ headers (clang finds mingw-w64's C headers by the target, but not GCC's C++
# headers for it) and no GCC-only flags.
sources() {
    python3 - "$root" "$@" <<'PY'
import json, os, shlex, subprocess, sys
root, db = sys.argv[1], sys.argv[2]

def entries(folder):
    found = {}
    with open(os.path.join(folder, "compile_commands.json")) as f:
        for e in json.load(f):
            path = os.path.normpath(os.path.join(e["directory"], e["file"]))
            if path.startswith(root + "/src/"):
                found.setdefault(path, e)  # a file built into two targets: its first
    return found

chosen = entries(db)
if len(sys.argv) > 3:
    seen, out = entries(sys.argv[3]), sys.argv[4]
    chosen = {p: e for p, e in chosen.items()
              if p not in seen or "_WIN32" in open(p, errors="replace").read()}
    rewritten, headers = [], {}
    for path, e in sorted(chosen.items()):
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        compiler = args[0]
        if compiler not in headers:
            probe = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="",
                                   capture_output=True, text=True).stderr.splitlines()
            first = probe.index("#include <...> search starts here:") + 1
            listed = [l.strip() for l in probe[first:probe.index("End of search list.")]]
            headers[compiler] = [a for d in listed if "/c++" in d for a in ("-isystem", d)]
        args = (["clang++", "--target=x86_64-w64-mingw32"] + headers[compiler] +
                [a for a in args[1:] if a != "-fno-keep-inline-dllexport"])
        rewritten.append({"directory": e["directory"], "file": path, "arguments": args})
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "compile_commands.json"), "w") as f:
        json.dump(rewritten, f, indent=1)
print("\n".join(sorted(chosen)))
PY
}

# Runs clang-tidy over the files listed on standard input with the database in folder $1;
# prints its diagnostics without colour.
run_tidy() {
    local db=$1 files
    mapfile -t files
    [ ${#files[@]} -gt 0 ] || return 0
    local header="^$root/src/"
    # The builds' -Werror would stop clang at a compiler warning; clang-tidy's checks are the
    # point here (the compilers' warnings fail the builds themselves).
    local extra=-extra-arg=-Wno-error
    if command -v run-clang-tidy >/dev/null; then
        # Its arguments are regular expressions on the path: each file's, escaped.
        local regex=() f
        for f in "${files[@]}"; do regex+=("^$(printf '%s' "$f" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"); done
        run-clang-tidy -quiet -j "$jobs" -p "$db" -header-filter "$header" "$extra" "${regex[@]}" 2>&1 || true
    else
        printf '%s\0' "${files[@]}" |
            xargs -0 -n 1 -P "$jobs" clang-tidy --quiet -p "$db" --header-filter="$header" "$extra" 2>&1 || true
    fi | sed 's/\x1b\[[0-9;]*m//g'
}

start=$SECONDS
out=$(mktemp)
trap 'rm -f "$out" "$out.files"' EXIT

linux=$(database linux-debug)
sources "$linux" >"$out.files"
run_tidy "$linux" <"$out.files" >>"$out"
count=$(wc -l <"$out.files")

if [ "$windows" -eq 1 ]; then
    win=$(database windows)
    sources "$win" "$linux" build/tidy-windows >"$out.files"
    run_tidy build/tidy-windows <"$out.files" >>"$out"
    count=$((count + $(wc -l <"$out.files")))
fi

# Every finding once (a header's is told by each file that includes it): path:line:col: check.
findings=$(sed -nE "s|^$root/(.+):([0-9]+):([0-9]+): (warning\|error): (.*) \[([^],]+)[],].*|\1:\2:\3: \6: \5|p" "$out" | sort -u)
failing=()
while IFS= read -r line; do
    [ -n "$line" ] && failing+=("$line")
done <<<"$findings"

# A file clang could not compile (a missing header, an unknown flag) fails whatever its path.
if grep -q 'Error while processing' "$out"; then
    grep -B 5 'Error while processing' "$out" >&2
    echo "tidy: clang-tidy could not check every file" >&2
    exit 1
fi
if [ ${#failing[@]} -gt 0 ]; then
    printf '%s\n' "${failing[@]}" >&2
    echo "tidy: ${#failing[@]} findings (checks: .clang-tidy); $count files in $((SECONDS - start)) s" >&2
    exit 1
fi
echo "tidy: no findings; $count files in $((SECONDS - start)) s"
