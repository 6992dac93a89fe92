#!/bin/sh
# The test programs started by hand, with nothing of a run given: HOME names
# a sentinel folder, which must stay empty, and the folders the programs make
# for themselves (in TMPDIR) must be gone once they end.
#   started_by_hand.sh SUITE PEER [ALLOCATION_TEST]
set -u
suite=$1 peer=$2 allocation=${3:-}
sentinel=$(mktemp -d)
trap 'rm -rf "$sentinel"' EXIT
mkdir "$sentinel/home" "$sentinel/tmp"
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

by_hand() {
    env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u VARNO_TEST_ROOT -u VARNO_TEST_HKCU \
        HOME="$sentinel/home" TMPDIR="$sentinel/tmp" "$@" >"$sentinel/out" 2>&1
}

# The suite's own check of the folders it uses, and tests that record
# holders, plant values and swap the store, with and without a peer.
by_hand "$suite" --gtest_filter='Isolation.*:Store.*:LockTest.ContenderIsHandedAnEmptyName*' || fail "the suite: $(tail -n 30 "$sentinel/out")"
if [ -n "$allocation" ]; then
    by_hand "$allocation" || fail "the allocation test: $(tail -n 30 "$sentinel/out")"
fi
printf 'lock by-hand alice\nunlock by-hand\nexit\n' | by_hand "$peer"
[ "$(cut -c1-8 "$sentinel/out" | tr '\n' ' ')" = "00000000 00000000 " ] || fail "the peer: $(cat "$sentinel/out")"

left=$(find "$sentinel/home" "$sentinel/tmp" -mindepth 1)
[ -z "$left" ] || fail "left behind: $left"

[ "$failures" -eq 0 ] && echo "the account's folders were left alone"
exit "$failures"
