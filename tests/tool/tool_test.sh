#!/bin/sh
# The varno tool as scripts use it: commands, exit codes and messages, two
# real processes contending, a failing command, and interrupted runs.
#   tool_test.sh PLATFORM VERSION TOOL PEER COMMAND NESTED_TOOL [EMULATOR]
# PEER is the tests' peer program; COMMAND and NESTED_TOOL are the test
# command and the tool as the tool itself starts them; EMULATOR runs Windows
# programs.
set -u
platform=$1 version=$2 tool=$3 peer=$4 command=$5 nested=$6 emulator=${7:-}
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Natively, a namespace and a store of this run's own, whatever the caller
# gave; the peer keeps them (see tests/support/isolation.h). Under Wine the
# prefix is the user.
if [ "$platform" != windows ]; then
    export VARNO_TEST_ROOT="$work/run"
    export HOME="$VARNO_TEST_ROOT/home"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$VARNO_TEST_ROOT/runtime"
    export VARNO_NAMESPACE="$XDG_RUNTIME_DIR/varno"
    (umask 077 && mkdir -p "$XDG_CONFIG_HOME" "$VARNO_NAMESPACE")
fi
failures=0
name_prefix="tt-$$-$(date +%s)"

fail() {
    echo "FAIL: $*" >&2
    echo "  stdout: $(cat "$work/stdout")" >&2
    echo "  stderr: $(cat "$work/stderr")" >&2
    failures=$((failures + 1))
}

# Runs the tool; its status in $status, its output in $work/stdout and stderr.
varno() {
    $emulator "$tool" "$@" >"$work/stdout.raw" 2>"$work/stderr.raw"
    status=$?
    tr -d '\r' <"$work/stdout.raw" >"$work/stdout"
    tr -d '\r' <"$work/stderr.raw" >"$work/stderr"
}

expect_status() { [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1"; }
expect_stdout() { [ "$(cat "$work/stdout")" = "$1" ] || fail "$2: stdout is not '$1'"; }
expect_stderr() { [ "$(cat "$work/stderr")" = "$1" ] || fail "$2: stderr is not '$1'"; }
expect_stderr_has() { grep -qF -- "$1" "$work/stderr" || fail "$2: stderr lacks '$1'"; }
expect_stdout_has() { grep -qF -- "$1" "$work/stdout" || fail "$2: stdout lacks '$1'"; }

# Waits until status reports the lock held (1) or, with "free", free (0).
await() {
    want=1
    [ "${2:-held}" = free ] && want=0
    for _ in $(seq 1 100); do
        varno status "$1"
        [ "$status" -eq "$want" ] && return 0
        sleep 0.1
    done
    fail "await $1 ${2:-held}: never came"
}

# --- the tool's own surface
varno --version
expect_status 0 "--version"
expect_stdout "varno $version" "--version"
for help in "--help" "run --help" "holder --help" "list --help" "status --help"; do
    # shellcheck disable=SC2086
    varno $help
    expect_status 0 "$help"
    expect_stdout_has "usage: varno" "$help"
done
varno
expect_status 64 "no arguments"
varno frobnicate
expect_status 64 "unknown command"
expect_stderr_has "varno: unknown command 'frobnicate'" "unknown command"
varno run x --frob -- "$command" exit 0
expect_status 64 "unknown option"
expect_stderr_has "unknown option '--frob'" "unknown option"
varno run "$name_prefix-usage"
expect_status 64 "run without a command"
varno run "$name_prefix-usage" --wait soon -- "$command" exit 0
expect_status 64 "--wait without seconds"
varno holder
expect_status 64 "holder without a name"

# --- run, holder and status on one process
lock="$name_prefix-plain"
varno run "$lock" --owner alice -- "$command" exit 0
expect_status 0 "run"
varno holder "$lock"
expect_status 0 "holder"
expect_stdout "alice" "holder"
varno status "$lock"
expect_status 0 "status after run"
expect_stdout "$lock is free" "status after run"
varno run "$lock" --owner alice -- "$command" exit 7
expect_status 7 "run passes on the command's status"
varno status "$lock"
expect_status 0 "free after a failing command"
varno run "$lock" -- "$name_prefix-no-such-command"
expect_status 127 "command not found"
varno status "$lock"
expect_status 0 "free after a command that was not found"
varno run "$lock" -- "$nested" status "$lock"
expect_status 1 "status from inside run"
expect_stdout_has "$lock is held by " "status from inside run"
varno holder "$lock"
echo "$(cat "$work/stdout")" | grep -qE '^.+@.* \(pid [0-9]+\)$' || fail "default owner: $(cat "$work/stdout")"
varno holder "$name_prefix-never"
expect_status 2 "holder with nothing recorded"
expect_stderr "no holder is recorded for $name_prefix-never" "holder with nothing recorded"

# --- names and owners beyond ASCII
wide="$name_prefix-ünï🔒"
varno run "$wide" --owner "Zoë 🦊" -- "$command" exit 0
expect_status 0 "run with a wide name"
varno holder "$wide"
expect_stdout "Zoë 🦊" "holder of a wide name"

# --- two processes contending
lock="$name_prefix-contended"
$emulator "$tool" run "$lock" --owner alice -- "$command" sleep 8000 >/dev/null 2>&1 &
holder_pid=$!
await "$lock"
varno status "$lock"
expect_stdout "$lock is held by alice" "status of a held lock"
varno run "$lock" --owner bob -- "$command" exit 0
expect_status 1 "conflict"
expect_stderr "$lock is held by alice" "conflict"
varno run "$lock" --owner bob --conflict-exit-code 9 -- "$command" exit 0
expect_status 9 "conflict with its own code"
varno run "$lock" --owner bob --wait 20 -- "$command" exit 0
expect_status 0 "waiting until the holder is done"
[ -s "$work/stderr" ] && fail "no waiting line when stderr is not a terminal"
wait "$holder_pid" || fail "the holder's run failed"
varno holder "$lock"
expect_stdout "bob" "holder after the wait"

varno list
expect_status 0 "list"
grep -qE "^$lock +bob\$" "$work/stdout" || fail "list lacks '$lock  bob'"
head -n 1 "$work/stdout" | grep -qE '^LOCK +HOLDER$' || fail "list has no heading"
varno list --json
expect_status 0 "list --json"
expect_stdout_has "{\"lock\": \"$lock\", \"holder\": \"bob\"}" "list --json"
expect_stdout_has "{\"lock\": \"$wide\", \"holder\": \"Zoë 🦊\"}" "list --json, wide"

# --- a holder thread that ended while another handle keeps the lock alive
lock="$name_prefix-abandoned"
mkfifo "$work/peer-in"
$emulator "$peer" <"$work/peer-in" >"$work/peer-out" 2>&1 &
peer_pid=$!
exec 3>"$work/peer-in"
echo "thread-lock $lock frank" >&3
for _ in $(seq 1 100); do
    grep -q . "$work/peer-out" && break
    sleep 0.1
done
varno status "$lock"
expect_status 3 "status of an abandoned lock"
expect_stdout "$lock is abandoned (last held by frank)" "status of an abandoned lock"
varno status "$lock"
expect_status 3 "status leaves an abandoned lock as it is"
varno run "$lock" --owner grace -- "$command" exit 0
expect_status 0 "run takes an abandoned lock"
echo "exit" >&3
exec 3>&-
wait "$peer_pid"

# --- interrupted runs leave the lock free
lock="$name_prefix-interrupted"
varno run "$lock" --owner carol -- "$command" interrupt-parent
if [ "$platform" = windows ]; then
    expect_status 99 "run terminated from its command"
else
    expect_status 130 "run interrupted from its command"
fi
varno run "$lock" --owner dave -- "$command" exit 0
expect_status 0 "lock free after an interrupted run"

if [ "$platform" != windows ]; then
    lock="$name_prefix-terminated"
    "$tool" run "$lock" --owner erin -- "$command" sleep 20000 >/dev/null 2>&1 &
    run_pid=$!
    await "$lock"
    kill -TERM "$run_pid"
    wait "$run_pid"
    status=$?
    expect_status 143 "run ended by SIGTERM"
    varno status "$lock"
    expect_status 0 "lock free after SIGTERM"

    # On a terminal, a long --wait shows one line that changes in place.
    if command -v script >/dev/null; then
        lock="$name_prefix-terminal"
        "$tool" run "$lock" --owner alice -- "$command" sleep 3000 >/dev/null 2>&1 &
        holder_pid=$!
        await "$lock"
        script -qec "'$tool' run '$lock' --owner bob --wait 20 -- '$command' exit 0" /dev/null >"$work/stdout" 2>&1
        status=$?
        wait "$holder_pid"
        expect_status 0 "waiting on a terminal"
        expect_stdout_has "waiting for $lock (held by alice), 2 s" "waiting on a terminal"
    fi
fi

[ "$failures" -eq 0 ] && echo "all tool checks passed"
exit "$failures"
