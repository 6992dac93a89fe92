# shellcheck shell=sh
# Sourced by the tool's test scripts (tool_test.sh, forget_test.sh), which
# take the same arguments:
#   SCRIPT PLATFORM VERSION TOOL PEER COMMAND NESTED_TOOL [EMULATOR]
# PEER is the tests' peer program; COMMAND and NESTED_TOOL are the test
# command and the tool as the tool itself starts them; EMULATOR runs Windows
# programs. Gives the scripts a folder of their own ($work), the run's
# namespace and store, the exit statuses, and the tool run and checked.
set -u
# shellcheck disable=SC2034 # for the scripts that source this one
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

# The exit statuses as the tool's header writes them down.
exit_codes="$(dirname "$0")/../../tools/varno/exit_codes.h"
exit_code() { sed -n "s/^inline constexpr int kExit$1 = \([0-9]*\);.*/\1/p" "$exit_codes"; }
held=$(exit_code Held) no_holder=$(exit_code NoHolder) abandoned=$(exit_code Abandoned) usage=$(exit_code Usage)
internal=$(exit_code Internal) not_found=$(exit_code NotFound) signal_base=$(exit_code SignalBase)
for value in "$held" "$no_holder" "$abandoned" "$usage" "$internal" "$not_found" "$signal_base"; do
    [ -n "$value" ] || { echo "FAIL: cannot read the exit statuses from $exit_codes" >&2; exit 1; }
done

fail() {
    echo "FAIL: $*" >&2
    echo "  stdout: $(cat "$work/stdout")" >&2
    echo "  stderr: $(cat "$work/stderr")" >&2
    failures=$((failures + 1))
}

# Runs the tool; its status in $status, its output in $work/stdout and stderr.
# With the interrupts' default actions, whatever the suite was started with:
# the tool keeps a signal ignored that its caller ignored.
varno() {
    # shellcheck disable=SC2086 # $emulator: nothing natively, the Wine launcher's path
    env --default-signal=INT,QUIT,HUP,TERM $emulator "$tool" "$@" >"$work/stdout.raw" 2>"$work/stderr.raw"
    status=$?
    tr -d '\r' <"$work/stdout.raw" >"$work/stdout"
    tr -d '\r' <"$work/stderr.raw" >"$work/stderr"
}

expect_status() { [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1"; }
expect_stdout() { [ "$(cat "$work/stdout")" = "$1" ] || fail "$2: stdout is not '$1'"; }
expect_stderr() { [ "$(cat "$work/stderr")" = "$1" ] || fail "$2: stderr is not '$1'"; }
expect_stderr_has() { grep -qF -- "$1" "$work/stderr" || fail "$2: stderr lacks '$1'"; }
expect_stdout_has() { grep -qF -- "$1" "$work/stdout" || fail "$2: stdout lacks '$1'"; }
