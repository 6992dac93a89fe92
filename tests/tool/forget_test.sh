#!/bin/sh
# varno forget: records of free locks removed by name or by age, a held
# lock's record kept, and the command line's mistakes refused.
#   forget_test.sh PLATFORM VERSION TOOL PEER COMMAND NESTED_TOOL [EMULATOR]
# as tool_test.sh takes them (see tool_setup.sh); COMMAND is the test
# command, run by the tool.
# shellcheck source=SCRIPTDIR/tool_setup.sh
. "$(dirname "$0")/tool_setup.sh"
name_prefix="ft-$$-$(date +%s)"

recorded() {  # NAME OWNER: a record of OWNER for NAME, the lock free
    varno run "$1" --owner "$2" -- "$command" exit 0
    expect_status 0 "recording $2 for $1"
}

expect_holder() {  # NAME OWNER ("" for none)
    varno holder "$1"
    if [ -z "$2" ]; then
        expect_status "$no_holder" "no record of $1"
    else
        expect_status 0 "record of $1"
        expect_stdout "$2" "record of $1"
    fi
}

# --- the command line
varno forget --help
expect_status 0 "forget --help"
expect_stdout_has "usage: varno forget" "forget --help"
for wrong in "" "--free" "--older-than 3" "--free --older-than" "--free --older-than x" \
    "--free --older-than 3 $name_prefix-x" "--nonsense $name_prefix-x"; do
    # shellcheck disable=SC2086
    varno forget $wrong
    expect_status "$usage" "forget $wrong"
    expect_stderr_has "Try 'varno forget --help'" "forget $wrong"
done

# --- by name: the records go; a name never recorded is no mistake
recorded "$name_prefix-one" alice
recorded "$name_prefix-two" bob
varno forget "$name_prefix-one" "$name_prefix-two" "$name_prefix-never"
expect_status 0 "forget by name"
expect_holder "$name_prefix-one" ""
expect_holder "$name_prefix-two" ""
varno list
grep -qF "$name_prefix-one" "$work/stdout" && fail "list still has a forgotten record"

# --- a held lock keeps its record, by name and by age
lock="$name_prefix-held"
$emulator "$tool" run "$lock" --owner carol -- "$command" sleep 20000 >/dev/null 2>&1 &
holder_pid=$!
for _ in $(seq 1 100); do
    varno status "$lock"
    [ "$status" -eq "$held" ] && break
    sleep 0.1
done
varno forget "$lock"
expect_status "$held" "forget of a held lock"
expect_stderr_has "$lock is held by carol; its record is kept" "forget of a held lock"
expect_holder "$lock" carol

recorded "$name_prefix-free" dave
varno forget --free --older-than 0
expect_status 0 "forget --free --older-than 0"
expect_stdout_has "held and kept" "forget --free --older-than 0"
expect_holder "$name_prefix-free" ""
expect_holder "$lock" carol
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null

# --- by age: a record changed within the days given stays
recorded "$name_prefix-fresh" erin
varno forget --free --older-than 1
expect_status 0 "forget --free --older-than 1"
expect_holder "$name_prefix-fresh" erin
# Natively a record's age is its file's: one made old goes, the fresh stays.
# The Windows registry keeps no time per value.
if [ "$platform" != windows ]; then
    recorded "$name_prefix-old" frank
    file=$(find "$XDG_CONFIG_HOME" -type f -name "$(echo "$name_prefix-old" | tr 'a-z' 'A-Z')")
    [ -n "$file" ] && [ -f "$file" ] || fail "the record of $name_prefix-old is not in $XDG_CONFIG_HOME"
    touch -d "3 days ago" "$file"
    varno forget --free --older-than 2
    expect_status 0 "forget --free --older-than 2"
    expect_stdout "1 forgotten, 0 held and kept" "forget --free --older-than 2"
    expect_holder "$name_prefix-old" ""
    expect_holder "$name_prefix-fresh" erin
fi

# --- namespaces: each keeps its own records, so that a forget in one cannot
# remove the record of a lock held in another (natively; Windows has none)
if [ "$platform" != windows ]; then
    other=$(mktemp -d "$VARNO_TEST_ROOT/other-XXXXXX")
    lock="$name_prefix-elsewhere"
    VARNO_NAMESPACE="$other" "$tool" run "$lock" --owner grace -- "$command" sleep 20000 >/dev/null 2>&1 &
    holder_pid=$!
    for _ in $(seq 1 100); do
        VARNO_NAMESPACE="$other" varno status "$lock"
        [ "$status" -eq "$held" ] && break
        sleep 0.1
    done
    expect_status "$held" "a lock held in another namespace"
    # Free here, and no record of it here: the other namespace's is its own.
    expect_holder "$lock" ""
    recorded "$lock" heidi
    varno forget --free --older-than 0
    expect_status 0 "forget --free beside a lock held in another namespace"
    expect_holder "$lock" ""
    varno forget "$lock"
    expect_status 0 "forget of a name held in another namespace only"
    VARNO_NAMESPACE="$other" expect_holder "$lock" grace
    VARNO_NAMESPACE="$other" varno forget --free --older-than 0
    expect_stdout "0 forgotten, 1 held and kept" "forget --free in the namespace that holds it"
    VARNO_NAMESPACE="$other" expect_holder "$lock" grace
    kill "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
    VARNO_NAMESPACE="$other" varno forget --free --older-than 0
    expect_stdout "1 forgotten, 0 held and kept" "forget --free once the holder has ended"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "forget: all passed"
