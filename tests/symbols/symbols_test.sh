#!/bin/sh
# The core is linked once into each program: the shipped library exports
# Lock, Unlock and Acquire alone and carries none of the tools' inspection code, and
# no program holds the platform layer's state twice (its own copy and a
# shared library's).
#   symbols_test.sh NM LIBRARY MARKER PROGRAM...
# MARKER is a symbol of the core's state that every program holding
# the core defines exactly once.
set -u
nm=$1 library=$2 marker=$3
shift 3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for inspection in InspectNamedMutex ListKeyValues ListHolderNames DecodeFileName; do
    if "$nm" -C "$library" 2>/dev/null | grep -q "$inspection"; then
        fail "$(basename "$library") holds $inspection"
    fi
done
"$nm" -C "$library" | grep -q "$marker" || fail "$(basename "$library") lacks the core ($marker)"

case "$library" in
*.so*)
    exported=$("$nm" -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ')
    [ "$exported" = "Acquire Lock Unlock " ] || fail "$(basename "$library") exports: $exported"
    ;;
esac

for program in "$@"; do
    count=$("$nm" -C "$program" | grep -c " [BbDdSs] .*$marker\$")
    [ "$count" -eq 1 ] || fail "$(basename "$program") defines $marker $count times"
    if command -v readelf >/dev/null && readelf -d "$program" 2>/dev/null | grep -q "NEEDED.*libvarno"; then
        fail "$(basename "$program") holds the core and loads libvarno as well"
    fi
done

[ "$failures" -eq 0 ] && echo "the core is linked once into each of $(($# + 1)) files"
exit "$failures"
