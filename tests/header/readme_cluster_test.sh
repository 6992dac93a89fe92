#!/bin/bash
# The README's first cluster ("Trying it on one machine"), run as printed
# with the built tool: one etcd member of its own on loopback ports picked
# here (for etcd's usual 2379 and 2380), its data and the tool's folders in
# a folder of the test's own, never the user's. The member is stopped by its
# process id however the block ends.
#   readme_cluster_test.sh README TOOL
set -u
readme=$1 tool=$2
work=$(mktemp -d)
etcd_pid=
cleanup() {
    if [ -s "$work/etcd.pid" ]; then
        etcd_pid=$(cat "$work/etcd.pid")
        kill "$etcd_pid" 2>/dev/null && sleep 0.5
        kill -9 "$etcd_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v etcd >/dev/null || {
    echo "skipped: no etcd (Debian's etcd-server)"
    exit 0
}

block=$(awk '/^### Trying it on one machine$/ { section = 1; next }
             section && /^#/ { exit }
             section && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside' "$readme")
[ -n "$block" ] || fail "no sh block under \"### Trying it on one machine\" in $readme"
grep -q '^etcd=\$!$' <<<"$block" || fail "the block does not keep etcd's process id as etcd=\$!"

# Two ports nobody listens on, side by side.
free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 50); do
    client=$((20000 + RANDOM % 9990))
    peer=$((client + 1))
    free "$client" && free "$peer" && break
done
block=${block//2379/$client}
block=${block//2380/$peer}
# The member's process id, for the clean-up should the block stop early.
block=${block//$'\netcd=$!\n'/$'\netcd=$!; echo "$etcd" >"$TEST_WORK/etcd.pid"\n'}

mkdir -p "$work/home/.config" "$work/runtime/varno" "$work/tmp" "$work/cwd"
chmod -R 700 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime"
export VARNO_NAMESPACE="$work/runtime/varno" TMPDIR="$work/tmp" TEST_WORK="$work"
unset VARNO_CLUSTER VARNO_CLUSTER_PREFIX VARNO_CLUSTER_TTL VARNO_CLUSTER_CA VARNO_CLUSTER_CERT VARNO_CLUSTER_KEY
unset VARNO_CLUSTER_USER VARNO_CLUSTER_PASSWORD_FILE
PATH="$(cd "$(dirname "$tool")" && pwd):$PATH"
said=$(cd "$work/cwd" && timeout 120 bash -c "$block" 2>&1)
status=$?

expected="try-cluster is held by alice"
[ "$status" -eq 0 ] || fail "the block exits $status:
$said
etcd's log:
$(cat "$work/cwd/etcd.log" 2>/dev/null)"
[ "$(grep -c "^$expected" <<<"$said")" -eq 2 ] || fail "status and bob's run were not both told '$expected':
$said"
grep -qE '^try-cluster +held +alice$' <<<"$said" || fail "list does not show alice holding try-cluster:
$said"
[ "$(tail -n 1 <<<"$said")" = "bob" ] || fail "bob did not take the lock once alice released it:
$said"
# The block's last line ends etcd, which takes a moment to stop.
[ -s "$work/etcd.pid" ] || fail "the block did not start etcd"
for _ in $(seq 100); do
    kill -0 "$(cat "$work/etcd.pid")" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$(cat "$work/etcd.pid")" 2>/dev/null && fail "the block left etcd running"
echo "$said"
echo "the README's first cluster runs as printed (ports $client and $peer)"
