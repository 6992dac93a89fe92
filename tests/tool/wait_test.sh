#!/bin/sh
# The tool in scripts: signals the caller ignored stay ignored, waits that
# an interrupt ends at once and waits without end, hold and release for a
# part of a script, wait for a lock to come free, and messages that name
# why a lock is refused.
#   wait_test.sh PLATFORM VERSION TOOL PEER COMMAND NESTED_TOOL [EMULATOR]
# (see tool_setup.sh).
# shellcheck source=SCRIPTDIR/tool_setup.sh
. "$(dirname "$0")/tool_setup.sh"
name_prefix="wt-$$-$(date +%s)"
unavailable=$(exit_code Unavailable)

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits until status reports the lock held or, with "free", free.
await() {
    want=$held
    [ "${2:-held}" = free ] && want=0
    for _ in $(seq 1 100); do
        varno status "$1"
        [ "$status" -eq "$want" ] && return 0
        sleep 0.1
    done
    fail "await $1 ${2:-held}: never came"
}

# Whether process $1 still runs (a zombie does not).
running() { kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# Ends background process $1 with signal $2 and waits for it: its status in
# $status, how long it took to end after the signal in $elapsed.
signal_and_wait() {
    started=$(now_ms)
    kill "-$2" "$1"
    wait "$1"
    status=$?
    elapsed=$(($(now_ms) - started))
}

# A background job of a script starts with SIGINT and SIGQUIT ignored; the
# tests that interrupt one start it with the defaults.
background() { env --default-signal=INT,QUIT,HUP,TERM "$@" >"$work/bg.out" 2>"$work/bg.err" & }

# --- a wait of its own: forever, and -w forever
varno run "$name_prefix-x" -w soon -- "$command" exit 0
expect_status "$usage" "-w with a word"
expect_stderr_has "a number of seconds, or forever" "-w with a word"

if [ "$platform" != windows ]; then
    # --- signals the caller ignored stay ignored, in the tool and its command
    lock="$name_prefix-ignored"
    env --default-signal --ignore-signal=HUP,INT "$tool" run "$lock" -- env --list-signal-handling true \
        >"$work/stdout" 2>"$work/stderr"
    status=$?
    expect_status 0 "run with HUP and INT ignored"
    if ! grep -q '^HUP.*IGNORE' "$work/stderr" || ! grep -q '^INT.*IGNORE' "$work/stderr"; then
        fail "the command of a run started with HUP and INT ignored has them reset"
    fi
    grep -q '^\(TERM\|QUIT\).*IGNORE' "$work/stderr" && fail "the command of a run ignores what its caller did not"
    env --default-signal "$tool" run "$lock" -- env --list-signal-handling true >"$work/stdout" 2>"$work/stderr"
    grep -q 'IGNORE' "$work/stderr" && fail "a run started with the defaults gives its command ignored signals"

    # nohup's case: a hang-up, sent to the tool alone, neither ends it nor
    # reaches the command.
    env --default-signal --ignore-signal=HUP "$tool" run "$lock" --owner nohup -- "$command" sleep 1500 \
        >/dev/null 2>&1 &
    run_pid=$!
    await "$lock"
    kill -HUP "$run_pid"
    wait "$run_pid"
    status=$?
    expect_status 0 "a run with SIGHUP ignored, hung up"
    # Not ignored, the hang-up ends the run and its command.
    env --default-signal "$tool" run "$lock" --owner hup -- "$command" sleep 20000 >/dev/null 2>&1 &
    run_pid=$!
    await "$lock"
    signal_and_wait "$run_pid" HUP
    expect_status $((signal_base + 1)) "a run hung up"
    await "$lock" free

    # --- an interrupt ends a wait at once, whichever of the three it is
    lock="$name_prefix-interrupted"
    mkfifo "$work/keeper-in"
    $emulator "$peer" <"$work/keeper-in" >"$work/keeper-out" 2>&1 &
    keeper_pid=$!
    exec 4>"$work/keeper-in"
    echo "lock $lock keeper" >&4
    await "$lock"
    for signal in INT TERM HUP; do
        case $signal in INT) number=2 ;; TERM) number=15 ;; HUP) number=1 ;; esac
        for command_line in "run $lock -w forever -- $command exit 0" "run $lock -- $command exit 0" \
            "hold $lock --wait 30" "wait $lock"; do
            # shellcheck disable=SC2086
            background "$tool" $command_line
            pid=$!
            sleep 0.5
            running "$pid" || fail "$command_line ended before it was interrupted: $(cat "$work/bg.err")"
            signal_and_wait "$pid" "$signal"
            expect_status $((signal_base + number)) "$command_line, SIG$signal"
            [ "$elapsed" -lt 900 ] || fail "$command_line answered SIG$signal after $elapsed ms"
        done
    done
    varno holder "$lock"
    expect_stdout keeper "interrupted waits leave the holder as it was"
    echo "exit" >&4
    exec 4>&-
    wait "$keeper_pid"
    varno hold "$lock" --owner keeper

    # --- waiting without end, until the lock is given up
    for wait in "-w forever" "--wait forever" "--wait=forever" "--timeout forever"; do
        # shellcheck disable=SC2086
        "$tool" run "$lock" --owner patient $wait -- "$command" exit 5 >"$work/bg.out" 2>"$work/bg.err" &
        pid=$!
        sleep 2.5  # past the two seconds of a run without --wait
        running "$pid" || fail "run $wait gave up: $(cat "$work/bg.err")"
        varno release "$lock"
        expect_status 0 "release while a run waits $wait"
        wait "$pid"
        status=$?
        expect_status 5 "run $wait, once the lock is given up"
        varno hold "$lock" --owner keeper
    done
    varno release "$lock"
fi

# --- hold and release
lock="$name_prefix-held"
if [ "$platform" = windows ]; then
    varno hold "$lock"
    expect_status "$unavailable" "hold on Windows"
    expect_stderr_has "not available on Windows" "hold on Windows"
    varno release "$lock"
    expect_status "$unavailable" "release on Windows"
else
    varno hold "$lock" --owner olive
    expect_status 0 "hold"
    [ -s "$work/stdout" ] && fail "hold writes to stdout"
    varno status "$lock"
    expect_status "$held" "status of a lock hold holds"
    expect_stdout "$lock is held by olive" "status of a lock hold holds"
    varno run "$lock" -n -- "$command" exit 0
    expect_status "$held" "run on a lock hold holds"
    varno hold "$lock" -n
    expect_status "$held" "hold -n on a held lock"
    expect_stderr "$lock is held by olive" "hold -n on a held lock"
    varno hold "$lock" -n -E 9
    expect_status 9 "hold -n -E 9 on a held lock"
    varno hold "$lock" -w 0.5
    expect_status "$held" "hold -w on a held lock"
    varno release "$lock"
    expect_status 0 "release"
    varno status "$lock"
    expect_status 0 "free once released"
    varno release "$lock"
    expect_status "$no_holder" "release of a lock nobody holds"
    expect_stderr "varno release: no holder of 'varno hold' keeps $lock" "release of a lock nobody holds"
    varno holder "$lock"
    expect_stdout olive "release leaves the record"

    # The shell that asked ends: the lock goes with it.
    sh -c '"$1" hold "$2" --owner shell || exit; "$1" status "$2" >"$3"; exit 0' sh "$tool" "$lock" "$work/inside"
    status=$?
    expect_status 0 "hold in a shell that then ends"
    grep -q "is held by shell" "$work/inside" || fail "hold in a shell: the lock is not held while it runs"
    await "$lock" free
    # ...or the process --until-exit names.
    "$command" sleep 20000 &
    sleeper=$!
    varno hold "$lock" --until-exit "$sleeper"
    expect_status 0 "hold --until-exit"
    sleep 0.3
    varno status "$lock"
    expect_status "$held" "hold --until-exit outlives its caller's command"
    kill "$sleeper"
    wait "$sleeper"
    await "$lock" free
    varno hold "$lock" --until-exit 2147483647
    expect_status "$usage" "hold --until-exit with no such process"
    varno hold "$lock" --until-exit me
    expect_status "$usage" "hold --until-exit with no number"
    varno hold "$lock" -- "$command"
    expect_status "$usage" "hold with a command"

    # A script that reads what hold writes is not kept waiting by the holder.
    started=$(now_ms)
    out=$("$tool" hold "$lock" 2>&1)
    status=$?
    expect_status 0 "hold in a command substitution"
    [ -z "$out" ] || fail "hold in a command substitution wrote '$out'"
    [ $(($(now_ms) - started)) -lt 5000 ] || fail "hold in a command substitution kept it waiting"
    varno release "$lock"
    expect_status 0 "release after a command substitution"

    # An interrupted hold holds nothing, even once the lock is free.
    varno hold "$lock" --owner first
    background "$tool" hold "$lock" --owner second -w forever
    pid=$!
    sleep 0.5
    signal_and_wait "$pid" TERM
    expect_status $((signal_base + 15)) "hold interrupted while waiting"
    varno release "$lock"
    sleep 0.3
    varno status "$lock"
    expect_status 0 "an interrupted hold does not take the lock afterwards"

    # The default owner names the holder, which outlives hold.
    varno hold "$lock"
    varno holder "$lock"
    holder_pid=$(sed -n 's/.* (pid \([0-9]*\))$/\1/p' "$work/stdout")
    if [ -z "$holder_pid" ] || ! running "$holder_pid"; then
        fail "hold's default owner names no running holder: $(cat "$work/stdout")"
    fi
    varno release "$lock"

    # A hold killed outright while it waits leaves no holder behind once
    # the lock comes free.
    varno hold "$lock" --owner first
    "$tool" hold "$lock" --owner orphan -w 30 >/dev/null 2>&1 &
    pid=$!
    sleep 0.5
    kill -KILL "$pid"
    wait "$pid"
    varno release "$lock"
    sleep 1  # the orphan's next slice takes the lock, and gives it back
    await "$lock" free
    varno release "$lock"
    expect_status "$no_holder" "a hold killed while it waited leaves nothing to release"

    # Any name, a line break in it too, is found again whole.
    newline="$name_prefix-line
two"
    varno hold "$newline"
    expect_status 0 "hold of a name with a line break"
    varno release "$newline"
    expect_status 0 "release of a name with a line break"
    long="$name_prefix-$(printf '%0200d' 0 | tr 0 z)"
    varno hold "$long"
    expect_status 0 "hold of a name too long for a socket's address"
    varno release "$long"
    expect_status 0 "release of a name too long for a socket's address"

    # A hold waits for a run, and the run for the hold.
    "$tool" run "$lock" --owner runner -- "$command" sleep 1000 >/dev/null 2>&1 &
    pid=$!
    await "$lock"
    varno hold "$lock" --owner after -w 20
    expect_status 0 "hold waits for a run"
    wait "$pid"
    varno holder "$lock"
    expect_stdout after "hold waits for a run"
    "$tool" run "$lock" --owner next -w 20 -- "$command" exit 0 >"$work/bg.out" 2>&1 &
    pid=$!
    sleep 0.3
    varno release "$lock"
    wait "$pid"
    status=$?
    expect_status 0 "a run waits for a hold's release"

    # A holder killed outright leaves the lock to the next, and its socket
    # to no one.
    varno hold "$lock" --owner doomed
    holder_pid=$(pgrep -f "hold $lock --owner doomed" | head -n 1)
    [ -n "$holder_pid" ] && kill -KILL "$holder_pid"
    await "$lock" free
    varno release "$lock"
    expect_status "$no_holder" "release after the holder was killed"
    varno hold "$lock" --owner heir
    expect_status 0 "hold after a holder was killed"
    varno release "$lock"
    expect_status 0 "release of the next holder"
fi

# --- wait: until nobody holds the lock, taking nothing
lock="$name_prefix-waited"
varno wait "$lock"
expect_status 0 "wait on a free lock"
mkfifo "$work/peer-in"
$emulator "$peer" <"$work/peer-in" >"$work/peer-out" 2>&1 &
peer_pid=$!
exec 3>"$work/peer-in"
echo "lock $lock wendy" >&3
await "$lock"
started=$(now_ms)
varno wait "$lock" -w 1
elapsed=$(($(now_ms) - started))
expect_status "$held" "wait -w 1 on a held lock"
expect_stderr "$lock is held by wendy" "wait -w 1 on a held lock"
[ "$elapsed" -ge 900 ] || fail "wait -w 1 took $elapsed ms"
varno wait "$lock" -n -E 7
expect_status 7 "wait -n -E 7 on a held lock"
$emulator "$tool" wait "$lock" -w 30 >"$work/bg.out" 2>&1 &
waiter=$!
sleep 0.5
echo "unlock $lock" >&3
wait "$waiter"
status=$?
expect_status 0 "wait until the holder gives the lock up"
varno holder "$lock"
expect_stdout wendy "wait leaves the record as it was"
echo "exit" >&3
exec 3>&-
wait "$peer_pid"
varno wait "$lock" extra
expect_status "$usage" "wait with two names"

# --- refusals that say why, and what to do
if [ "$platform" != windows ]; then
    varno run "a\\b" -- "$command" exit 0
    expect_status "$internal" "run with a backslash in the name"
    expect_stderr_has "may not contain a backslash" "run with a backslash in the name"
    # For good: a wait does not make it pass.
    started=$(now_ms)
    varno run "a\\b" -w forever -- "$command" exit 0
    expect_status "$internal" "run -w forever with a backslash in the name"
    [ $(($(now_ms) - started)) -lt 5000 ] || fail "a refusal for good is waited on"
    started=$(now_ms)
    varno wait "a\\b" -w forever
    expect_status "$internal" "wait -w forever with a backslash in the name"
    expect_stderr_has "may not contain a backslash" "wait -w forever with a backslash in the name"
    [ $(($(now_ms) - started)) -lt 5000 ] || fail "a look refused for good is waited on"
    varno hold "a\\b"
    expect_status "$internal" "hold with a backslash in the name"
    expect_stderr_has "may not contain a backslash" "hold with a backslash in the name"
    varno status "a\\b"
    expect_status "$internal" "status with a backslash in the name"
    expect_stderr_has "may not contain a backslash" "status with a backslash in the name"

    VARNO_NAMESPACE="relative/varno"
    for command_line in "run $name_prefix-r -- $command exit 0" "status $name_prefix-r" "list"; do
        # shellcheck disable=SC2086
        varno $command_line
        expect_status "$internal" "$command_line, relative namespace"
        expect_stderr_has "VARNO_NAMESPACE is 'relative/varno', not an absolute path" "$command_line, relative namespace"
    done
    mkdir -p "$work/open/varno"
    chmod 777 "$work/open/varno"
    VARNO_NAMESPACE="$work/open/varno"
    for command_line in "run $name_prefix-o -- $command exit 0" "status $name_prefix-o" "wait $name_prefix-o" "list"; do
        # shellcheck disable=SC2086
        varno $command_line
        expect_status "$internal" "$command_line, namespace open to others"
        expect_stderr_has "is open to other users" "$command_line, namespace open to others"
        expect_stderr_has "chmod 700 $work/open/varno" "$command_line, namespace open to others"
        [ -s "$work/stdout" ] && fail "$command_line in a refused namespace says something on stdout"
    done
    started=$(now_ms)
    varno run "$name_prefix-o" -w forever -- "$command" exit 0
    expect_status "$internal" "run -w forever, namespace open to others"
    [ $(($(now_ms) - started)) -lt 5000 ] || fail "a namespace refused for good is waited on"
    ln -s "$XDG_RUNTIME_DIR/varno" "$work/link"
    VARNO_NAMESPACE="$work/link"
    varno run "$name_prefix-l" -- "$command" exit 0
    expect_status "$internal" "run in a namespace that is a link"
    expect_stderr_has "is a symbolic link or not a folder" "run in a namespace that is a link"
    VARNO_NAMESPACE="$XDG_RUNTIME_DIR/varno"
fi

# --- cluster settings refused before anything is asked; forget asks the cluster
(
    export VARNO_CLUSTER=http://127.0.0.1:9
    for ttl in 0 abc 3601 -5 1.5; do
        VARNO_CLUSTER_TTL=$ttl varno status "$name_prefix-c"
        expect_status "$usage" "VARNO_CLUSTER_TTL=$ttl"
        expect_stderr_has "VARNO_CLUSTER_TTL is '$ttl': a lease lives whole seconds from 1 to 3600" "VARNO_CLUSTER_TTL=$ttl"
    done
    VARNO_CLUSTER_TTL=3600 varno forget "$name_prefix-c"
    expect_status "$internal" "forget in cluster mode, no member answering"
    expect_stderr_has "cannot remove the record of $name_prefix-c: " "forget in cluster mode, no member answering"
    exit "$failures"
)
failures=$((failures + $?))

[ "$failures" -eq 0 ] && echo "all checks of the tool in scripts passed"
exit "$failures"
