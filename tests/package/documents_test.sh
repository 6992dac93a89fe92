#!/bin/bash
# The tool's man page and bash completion against the tool itself: every
# command its --help lists is in both; the page renders without a warning,
# names the tool's version and each exit status of tools/varno/exit_codes.h; the completion offers the commands, each
# command's options, the recorded lock names and, after run's "--", the
# commands of the system. The locks it records are in folders of its own.
#   documents_test.sh TOOL MAN_PAGE COMPLETION
set -u
tool=$1 page=$2 completion=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/home/.config" "$work/runtime/varno"
chmod -R 700 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime"
export VARNO_NAMESPACE="$work/runtime/varno" VARNO_CLUSTER=""

# The commands as the tool's help lists them: the words indented under "commands:".
commands=$("$tool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in the tool's --help"

# --- The man page
version=$("$tool" --version | sed 's/^varno //')
grep -q "^\.TH VARNO 1 [^ ]* \"varno $version\"" "$page" || fail "the man page does not name version $version"
for command in $commands; do
    grep -q "^\.B[I]* $command\b" "$page" || fail "the man page lacks the command $command"
done
# Each status the header defines, but the signals' base (128+N is text).
statuses=$(sed -n 's/.*constexpr int kExit[A-Za-z]* = \([0-9]*\);.*/\1/p' "$(dirname "$0")/../../tools/varno/exit_codes.h" | grep -vx 128)
[ -n "$statuses" ] || fail "no exit statuses in tools/varno/exit_codes.h"
documented=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH [^E]/p' "$page" | sed -n 's/^\.BR* \([0-9][0-9 ",]*\).*/\1/p' | tr -c '0-9\n' '\n' | grep .)
for status in $statuses; do
    echo "$documented" | grep -qx "$status" || fail "the man page's EXIT STATUS lacks $status"
done
if command -v groff >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
else
    fail "groff is needed to render the man page (groff-base)"
fi

# --- The completion, as bash calls it: COMP_WORDS and COMP_CWORD set, the
# answer in COMPREPLY.
"$tool" run report-a --owner a -- true && "$tool" run report-b --owner b -- true ||
    fail "the tool cannot record the test's locks"
completions() {
    PATH="$(dirname "$tool"):$PATH" bash -c '
        . "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
        _varno
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort -u | tr "\n" " "' completion "$completion" "$@"
}
expect() {
    wanted=$1
    shift
    got=$(completions "$@")
    [ "$got" = "$wanted" ] || fail "completing '$*': '$got', expected '$wanted'"
}
expect "forget hold holder list release run status wait " varno ""
expect "--nonblock " varno run x --no
expect "--json " varno status --j
expect "report-a report-b " varno status ""
expect "report-a report-b " varno --cluster "" holder -- rep
expect "forever " varno run x --wait ""
expect "" varno hold x --owner ""
expect "--until-exit " varno hold x --unt
expect "true " varno run x -- true
for command in $commands; do
    case " $(completions varno "") " in *" $command "*) ;; *) fail "the completion lacks the command $command" ;; esac
done

[ "$failures" -eq 0 ] && echo "the man page and the completion know the commands: $(echo $commands)"
exit "$failures"
