#!/bin/sh
# The varno tool as scripts use it: commands, exit codes and messages, two
# real processes contending, a failing command, interrupted and killed runs,
# names that would drive a terminal, and the table on a narrow terminal.
#   tool_test.sh PLATFORM VERSION TOOL PEER COMMAND NESTED_TOOL [EMULATOR]
# (see tool_setup.sh).
# shellcheck source=SCRIPTDIR/tool_setup.sh
. "$(dirname "$0")/tool_setup.sh"
name_prefix="tt-$$-$(date +%s)"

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

# --- the tool's own surface
for flag in --version -V; do
    varno $flag
    expect_status 0 "$flag"
    expect_stdout "varno $version" "$flag"
done
for help in "--help" "run --help" "holder --help" "list --help" "status --help"; do
    # shellcheck disable=SC2086
    varno $help
    expect_status 0 "$help"
    expect_stdout_has "usage: varno" "$help"
done
varno
expect_status "$usage" "no arguments"
varno frobnicate
expect_status "$usage" "unknown command"
expect_stderr_has "varno: unknown command 'frobnicate'" "unknown command"
varno run x --frob -- "$command" exit 0
expect_status "$usage" "unknown option"
expect_stderr_has "unknown option '--frob'" "unknown option"
varno run "$name_prefix-usage"
expect_status "$usage" "run without a command"
varno run "$name_prefix-usage" --wait soon -- "$command" exit 0
expect_status "$usage" "--wait without seconds"
varno holder
expect_status "$usage" "holder without a name"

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
expect_status "$not_found" "command not found"
varno status "$lock"
expect_status 0 "free after a command that was not found"
varno run "$lock" -- "$nested" status "$lock"
expect_status "$held" "status from inside run"
expect_stdout_has "$lock is held by " "status from inside run"
varno holder "$lock"
echo "$(cat "$work/stdout")" | grep -qE '^.+@.* \(pid [0-9]+\)$' || fail "default owner: $(cat "$work/stdout")"
varno holder "$name_prefix-never"
expect_status "$no_holder" "holder with nothing recorded"
expect_stderr "no holder is recorded for $name_prefix-never" "holder with nothing recorded"

# --- "--" before a name that looks like an option, in every command
dash="-$name_prefix-dash"
varno run --owner kim -- "$dash" -- "$command" exit 0
expect_status 0 "run -- -NAME -- COMMAND"
varno run --owner lee -- "$dash" "$command" exit 0
expect_status 0 "run -- -NAME COMMAND"
varno holder -- "$dash"
expect_status 0 "holder -- -NAME"
expect_stdout "lee" "holder -- -NAME"
varno status -- "$dash"
expect_status 0 "status -- -NAME"
expect_stdout "$dash is free" "status -- -NAME"
varno holder "$dash"
expect_status "$usage" "holder -NAME without --"
varno list --
expect_status 0 "list --"
grep -qE -- "^$dash +free +lee" "$work/stdout" || fail "list -- lacks '$dash'"
varno forget -- "$dash"
expect_status 0 "forget -- -NAME"
varno holder -- "$dash"
expect_status "$no_holder" "holder -- -NAME after forget -- -NAME"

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
expect_status "$held" "conflict"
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
grep -qE "^$lock +free +bob\$" "$work/stdout" || fail "list lacks '$lock  free  bob'"
head -n 1 "$work/stdout" | grep -qE '^LOCK +STATE +HOLDER$' || fail "list has no heading"
varno list --json
expect_status 0 "list --json"
expect_stdout_has "{\"lock\": \"$lock\", \"state\": \"free\", \"holder\": \"bob\"}" "list --json"
expect_stdout_has "{\"lock\": \"$wide\", \"state\": \"free\", \"holder\": \"Zoë 🦊\"}" "list --json, wide"
varno status --json "$lock"
expect_status 0 "status --json of a free lock"
expect_stdout "{\"lock\": \"$lock\", \"state\": \"free\", \"holder\": \"bob\"}" "status --json of a free lock"
varno holder --json "$name_prefix-never"
expect_status "$no_holder" "holder --json with nothing recorded"
expect_stdout "{\"lock\": \"$name_prefix-never\", \"holder\": null}" "holder --json with nothing recorded"

# --- answering at once, and waits that take as long as they say
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Runs the tool as varno does; how long it took in $elapsed.
timed() {
    started=$(now_ms)
    varno "$@"
    elapsed=$(($(now_ms) - started))
}
lock="$name_prefix-nonblock"
mkfifo "$work/holder-in"
$emulator "$peer" <"$work/holder-in" >"$work/holder-out" 2>&1 &
holder_peer=$!
exec 4>"$work/holder-in"
echo "lock $lock judy" >&4
await "$lock"
varno list
grep -qE "^$lock +held +judy\$" "$work/stdout" || fail "list lacks '$lock  held  judy'"
varno status --json "$lock"
expect_status "$held" "status --json of a held lock"
expect_stdout "{\"lock\": \"$lock\", \"state\": \"held\", \"holder\": \"judy\"}" "status --json of a held lock"
varno holder --json -- "$lock"
expect_status 0 "holder --json"
expect_stdout "{\"lock\": \"$lock\", \"holder\": \"judy\"}" "holder --json"
# The bounds below allow for the start of the tool: the longest of three.
startup=0
for _ in 1 2 3; do
    timed -V
    [ "$elapsed" -gt "$startup" ] && startup=$elapsed
done
for nonblock in -n --nonblock "-w 0" -w0 --wait=0 "--timeout 0"; do
    # shellcheck disable=SC2086
    timed run "$lock" --owner bob $nonblock -- "$command" exit 0
    expect_status "$held" "run $nonblock"
    expect_stderr "$lock is held by judy" "run $nonblock"
    [ "$elapsed" -lt $((startup + 1500)) ] || fail "run $nonblock took $elapsed ms, not at once"
done
for code in "-E 9" -E9 "--conflict-exit-code 9" --conflict-exit-code=9; do
    # shellcheck disable=SC2086
    varno run "$lock" -n $code -- "$command" exit 0
    expect_status 9 "run -n $code"
done
varno run "$lock" -n -E 256 -- "$command" exit 0
expect_status "$usage" "-E out of range"
timed run "$lock" --owner bob --wait 3 -- "$command" exit 0
expect_status "$held" "--wait 3"
[ "$elapsed" -ge 2900 ] && [ "$elapsed" -lt $((startup + 3800)) ] || fail "--wait 3 took $elapsed ms"
for wait in "-w 1" "--timeout 1" --timeout=1; do
    # shellcheck disable=SC2086
    timed run "$lock" --owner bob $wait -- "$command" exit 0
    expect_status "$held" "run $wait"
    [ "$elapsed" -ge 900 ] && [ "$elapsed" -lt $((startup + 1800)) ] || fail "run $wait took $elapsed ms"
done
timed run "$lock" --owner bob -- "$command" exit 0
expect_status "$held" "one attempt"
[ "$elapsed" -ge 1900 ] || fail "one attempt took $elapsed ms, not the library's two seconds"
echo "exit" >&4
exec 4>&-
wait "$holder_peer"
varno run "$lock" --owner bob -n -- "$command" exit 0
expect_status 0 "run -n on a free lock"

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
expect_status "$abandoned" "status of an abandoned lock"
expect_stdout "$lock is abandoned (last held by frank)" "status of an abandoned lock"
varno status "$lock"
expect_status "$abandoned" "status leaves an abandoned lock as it is"
varno list
grep -qE "^$lock +abandoned +frank\$" "$work/stdout" || fail "list lacks '$lock  abandoned  frank'"
varno status --json "$lock"
expect_status "$abandoned" "status --json of an abandoned lock"
expect_stdout "{\"lock\": \"$lock\", \"state\": \"abandoned\", \"holder\": \"frank\"}" "status --json of an abandoned lock"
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
    expect_status $((signal_base + 2)) "run interrupted from its command"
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
    expect_status $((signal_base + 15)) "run ended by SIGTERM"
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

# --- a run killed outright takes its command with it
lock="$name_prefix-killed"
varno run "$lock" --owner heidi -- "$command" kill-parent
if [ "$platform" = windows ]; then
    expect_status 99 "run terminated from its command"
else
    expect_status $((signal_base + 9)) "run killed from its command"
fi
command_pid=$(head -n 1 "$work/stdout")
# The test command as this script starts it: beside the tool, on Windows.
case $command in
    */*) command_here=$command ;;
    *) command_here="$(dirname "$tool")/$command" ;;
esac
for _ in $(seq 1 100); do
    $emulator "$command_here" alive "$command_pid"
    alive=$?
    [ "$alive" -eq 0 ] || break
    sleep 0.1
done
[ "$alive" -eq 1 ] || fail "the command of a killed run goes on without its lock (alive: $alive)"
varno run "$lock" --owner ivan -- "$command" exit 0
expect_status 0 "the next run takes a killed run's lock"

# --- names that would drive a terminal reach it escaped; JSON stays exact
esc=$(printf '\033') bel=$(printf '\007') cr=$(printf '\r') csi=$(printf '\302\233')
lock="$name_prefix-ctl-$esc[2J"
owner="mallory$esc]0;owned$bel$cr${csi}2J"
shown_lock="$name_prefix-ctl-"'\x1b[2J'
shown_owner='mallory\x1b]0;owned\x07\x0d\x9b2J'
expect_no_raw_controls() {
    if grep -q "[$esc$bel$csi]" "$work/stdout.raw" "$work/stderr.raw"; then fail "$1: raw control characters"; fi
}
varno run "$lock" --owner "$owner" -- "$command" exit 0
expect_status 0 "run with control characters"
varno holder "$lock"
expect_stdout "$shown_owner" "holder with control characters"
expect_no_raw_controls "holder"
varno run "$lock" --owner "$owner" -- "$nested" status "$lock"
expect_stdout "$shown_lock is held by $shown_owner" "status with control characters"
expect_no_raw_controls "status"
varno run "$lock" --owner "$owner" -- "$nested" run "$lock" -- "$command" exit 0
expect_status "$held" "conflict with control characters"
expect_stderr "$shown_lock is held by $shown_owner" "conflict with control characters"
expect_no_raw_controls "conflict"
varno list
grep -F "$shown_lock  " "$work/stdout" | grep -qF "  $shown_owner" || fail "list with control characters"
expect_no_raw_controls "list"
varno list --json
expect_stdout_has "{\"lock\": \"$name_prefix-ctl-\\u001b[2J\", \"state\": \"free\", \"holder\": \"mallory\\u001b]0;owned\\u0007\\u000d${csi}2J\"}" \
    "list --json with control characters"

# --- the table fits a terminal; a pipe gets whole names
long_lock="$name_prefix-long-$(printf '%0220d' 0 | tr 0 x)"
long_owner="owner-$(printf '%0150d' 0 | tr 0 y)"
varno run "$long_lock" --owner "$long_owner" -- "$command" exit 0
# Two cells a character, which a cut must count.
varno run "$name_prefix-wide" --owner "$(printf '%080d' 0 | sed 's/0/漢/g')" -- "$command" exit 0
varno list
grep -qE "^$long_lock +free +$long_owner\$" "$work/stdout" || fail "piped list cuts long names"
if command -v script >/dev/null; then
    # Wine's console hides and shows the cursor around what it writes, and
    # may write spaces as erasing and moving on.
    on_terminal() {
        script -qec "$1" /dev/null >"$work/stdout.raw" 2>&1
        status=$?
        tr -d '\r' <"$work/stdout.raw" |
            perl -pe 's/\e\[\?25[hl]//g; s/\e\[K//g; s/\e\[(\d*)C/" " x ($1 || 1)/ge' >"$work/stdout"
        : >"$work/stderr"
    }
    list_command="${emulator:+'$emulator' }'$tool' list"
    # Beside the state column, 66 columns leave each name a few cells past this run's prefix.
    for terminal in "80 COLUMNS=80" "66 stty cols 66;"; do
        columns=${terminal%% *}
        setting=${terminal#* }
        case $setting in
            COLUMNS=*) on_terminal "env $setting $list_command" ;;
            *) on_terminal "$setting env -u COLUMNS $list_command" ;;
        esac
        expect_status 0 "list on $columns columns"
        widest=$(wc -L <"$work/stdout")
        [ "$widest" -le "$columns" ] || fail "list on $columns columns has a line $widest wide"
        grep -qE "^$name_prefix-long-x+… +free +owner-y+…\$" "$work/stdout" ||
            fail "list on $columns columns does not cut the long names with an ellipsis"
        if grep -q "$esc" "$work/stdout"; then fail "list on $columns columns writes a raw escape"; fi
    done
fi

# --- a namespace the library refuses (open to others) cannot be looked at
if [ "$platform" != windows ]; then
    mkdir -p "$work/refused/varno"
    chmod 777 "$work/refused/varno"
    VARNO_NAMESPACE="$work/refused/varno"
    varno status "$name_prefix-refused"
    expect_status "$internal" "status in a refused namespace"
    expect_stderr_has "cannot look at $name_prefix-refused" "status in a refused namespace"
    [ -s "$work/stdout" ] && fail "status in a refused namespace says something on stdout"
    varno run "$name_prefix-refused" -- "$command" exit 0
    expect_status "$internal" "run in a refused namespace"
    VARNO_NAMESPACE="$XDG_RUNTIME_DIR/varno"
fi

[ "$failures" -eq 0 ] && echo "all tool checks passed"
exit "$failures"
