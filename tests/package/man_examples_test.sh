#!/bin/bash
# The tool's man page's EXAMPLES, as the page prints them: each example
# block of shell lines (those that begin with "varno") run as one script
# under `set -e` with the built tool, the scripts it names standing in by
# saying they ran. The crontab line and the systemd unit are not shell and
# are left out. The locks and names are in folders of the test's own.
#   man_examples_test.sh MAN_PAGE TOOL
set -u
page=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/home/.config" "$work/runtime/varno" "$work/cwd" "$work/blocks"
chmod -R 700 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime"
export VARNO_NAMESPACE="$work/runtime/varno" VARNO_CLUSTER=""
PATH="$(cd "$(dirname "$tool")" && pwd):$PATH"

# The .nf blocks of EXAMPLES, unescaped as man prints them, one file each.
sed -n '/^\.SH EXAMPLES$/,/^\.SH /p' "$page" |
    awk -v out="$work/blocks" '/^\.nf$/ { n++; inside = 1; next } /^\.fi$/ { inside = 0; next }
                               inside { print > (out "/" n) }'
cd "$work/cwd" || exit 1
for script in make-report.sh step-one step-two; do
    printf '#!/bin/sh\necho "%s ran"\n' "$script" >"$script"
    chmod +x "$script"
done

ran=0
for block in "$work/blocks"/*; do
    [ -f "$block" ] || continue
    sed -i 's/\\-/-/g; s/\\&//g; s/\\e/\\/g' "$block"
    head -n 1 "$block" | grep -q '^varno ' || continue
    ran=$((ran + 1))
    said=$(timeout 60 bash -e "$block" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the example
$(cat "$block")
exits $status: $said"
    if grep -q '^varno hold' "$block"; then
        grep -q 'step-two ran' <<<"$said" || fail "the hold example does not run its steps: $said"
    fi
done
[ "$ran" -ge 3 ] || fail "only $ran shell examples in the man page's EXAMPLES"

[ "$failures" -eq 0 ] && echo "the man page's $ran shell examples run as printed"
exit "$failures"
