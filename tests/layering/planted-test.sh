#!/usr/bin/env bash
# The layering check on a made-up tree (planted/) with an upward, a sideways, a "../" include, one
# of a layer refused (top builds on high, which builds on low, but refuses low) and one beside its
# file: it must fail and name exactly the first four.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../../tools/check-layers.sh" "$here/planted" 2>/dev/null)
rc=$?
expected='high/High.h:3: includes side/Side.h: high may not use side
high/High.h:4: includes ../low/Low.h through ../
low/Low.h:2: includes high/High.h: low may not use high
top/Top.h:3: includes low/Low.h: top may not use low'
[ "$rc" -eq 1 ] || { echo "exit code $rc, not 1"; exit 1; }
[ "$(printf '%s\n' "$out" | sort)" = "$expected" ] || { printf 'got:\n%s\n' "$out"; exit 1; }
echo "the planted includes were refused"
