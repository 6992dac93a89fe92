#!/bin/sh
# The core is linked once into each program: the shipped library exports
# the API alone and carries none of the tools' inspection code, and no
# program holds the platform layer's state twice (its own copy and a shared
# library's). libvarno.so's exports are the functions that both
# include/varno.h declares and res/varno.map lists, each at the version node
# the map puts it in (VARNO_1, VARNO_1.1, ...), so that a program linked
# against a later release, needing a later node, is refused at load time by
# an older library.
#   symbols_test.sh NM LIBRARY MARKER PROGRAM...
# MARKER is a symbol of the core's state that every program holding
# the core defines exactly once.
set -u
nm=$1 library=$2 marker=$3
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
shift 3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for inspection in InspectNamedMutex ListKeyValues ListHolderNames DecodeFileName; do
    if "$nm" -C "$library" 2>/dev/null | grep -q "$inspection"; then
        fail "$(basename "$library") holds $inspection"
    fi
done
"$nm" -C "$library" | grep -q "$marker" || fail "$(basename "$library") lacks the core ($marker)"

# The map's exports as "NAME NODE" lines, without its comments.
map_exports() {
    sed 's,/\*.*\*/,,; /\/\*/,/\*\//d' "$source_root/res/varno.map" | tr -d '\n' | tr '}' '\n' |
        sed -n 's/^[ ;]*\(VARNO_[0-9.]*\)[ ]*{[ ]*global:\([^:]*\).*/\1 \2/p' | sed 's/local$//' |
        while read -r node names; do
            for name in $(echo "$names" | tr ';' ' '); do echo "$name $node"; done
        done
}

# The map's names that the header declares as functions: an export the map
# lists ahead of its declaration is not yet part of the API.
api_exports() {
    map_exports | while read -r name node; do
        grep -Eq "VARNO_CALL $name\(" "$source_root/include/varno.h" && echo "$name"
    done | sort | tr '\n' ' '
}

case "$library" in
*.so*)
    expected=$(api_exports)
    case "$expected" in *"Lock Unlock "*) ;; *) fail "the header and res/varno.map share no Lock and Unlock: $expected" ;; esac
    # nm names a versioned symbol NAME@@VERSION (the default one of its name).
    exported=$("$nm" -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {sub(/@.*/, "", $3); print $3}' | sort | tr '\n' ' ')
    [ "$exported" = "$expected" ] || fail "$(basename "$library") exports: $exported (the API: $expected)"
    if command -v readelf >/dev/null; then
        for name in $exported; do
            node=$(map_exports | awk -v name="$name" '$1 == name {print $2}')
            readelf --dyn-syms -W "$library" | awk '$7 != "UND" {print $8}' | grep -qx "$name@@$node" ||
                fail "$(basename "$library") exports $name without the version $node"
        done
    else
        fail "readelf is needed to read symbol versions"
    fi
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
