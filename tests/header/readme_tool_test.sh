#!/bin/bash
# The README's first lines of the varno tool (the sh block under "## The
# `varno` tool"), run as printed with the built tool, each line on its own:
# the scripts it names are stand-ins that say they ran, every line exits 0
# on locks nobody else holds, and the answers are the ones the comments
# promise. The locks and names are in folders of the test's own.
#   readme_tool_test.sh README TOOL
set -u
readme=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

block=$(awk '/^## The `varno` tool$/ { section = 1; next }
             section && /^#/ { exit }
             section && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside' "$readme")
[ -n "$block" ] || { fail "no sh block under \"## The \`varno\` tool\" in $readme"; exit 1; }

mkdir -p "$work/home/.config" "$work/runtime/varno" "$work/cwd"
chmod -R 700 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime"
export VARNO_NAMESPACE="$work/runtime/varno" VARNO_CLUSTER=""
PATH="$(cd "$(dirname "$tool")" && pwd):$PATH"
cd "$work/cwd" || exit 1
for script in make-report.sh deploy.sh; do
    printf '#!/bin/sh\necho "%s ran"\n' "$script" >"$script"
    chmod +x "$script"
done

lines=0
while IFS= read -r line; do
    [ -n "$line" ] || continue
    lines=$((lines + 1))
    said=$(timeout 30 bash -c "$line" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "'$line' exits $status: $said"
    case "$line" in
    "varno run "*make-report.sh*) [ "$said" = "make-report.sh ran" ] || fail "'$line' says '$said'" ;;
    "varno holder "*) grep -qx "$(id -un)@.* (pid [0-9]*)" <<<"$said" || fail "'$line' names no default owner: '$said'" ;;
    "varno status --json"*) grep -q '"state": "free"' <<<"$said" || fail "'$line' says '$said'" ;;
    "varno list --json"*) grep -q '"lock": "nightly-report"' <<<"$said" || fail "'$line' lists no nightly-report: '$said'" ;;
    "varno hold "*) [ "$said" = "deploy.sh ran" ] || fail "'$line' says '$said'" ;;
    esac
done <<<"$block"
[ "$lines" -ge 5 ] || fail "only $lines lines in the README's tool block"

[ "$failures" -eq 0 ] && echo "the README's $lines tool lines run as printed"
exit "$failures"
