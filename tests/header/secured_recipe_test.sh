#!/bin/bash
# doc/cluster.md's "Securing the cluster" recipe, run as printed on one
# machine with the built tool: its openssl lines make the CA and the
# certificates (127.0.0.1 for the page's 10.0.0.1), one etcd member of the
# test's own listens with the page's TLS flags, its etcdctl lines make the
# users and turn authentication on (each prompt answered on standard
# input, alice's password given as the script form says), and its client
# lines take a lock as alice. Everything is in a folder of the test's own;
# the member is stopped by its process id however the test ends.
#   secured_recipe_test.sh PAGE TOOL
set -u
page=$1 tool=$2
work=$(mktemp -d)
etcd_pid=
cleanup() {
    if [ -n "$etcd_pid" ]; then
        kill "$etcd_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$etcd_pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$etcd_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for program in etcd etcdctl openssl; do
    command -v "$program" >/dev/null || {
        echo "skipped: no $program"
        exit 0
    }
done

# Two ports nobody listens on, side by side.
free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 50); do
    client=$((20000 + RANDOM % 9990))
    peer=$((client + 1))
    free "$client" && free "$peer" && break
done

# The section's sh blocks, numbered from 1, as one machine runs them: the
# other two members left out of every list, the first one's address and
# port this test's.
section=$(sed -n '/^## Securing the cluster$/,/^## /p' "$page")
block() {
    awk -v wanted="$1" '/^```sh$/ { n++; inside = (n == wanted); next } /^```$/ { inside = 0; next } inside' <<<"$section" |
        sed -e 's/,https:\/\/10\.0\.0\.[23]:2379//g' -e "s/10\.0\.0\.1/127.0.0.1/g" -e "s/:2379/:$client/g"
}
certificates=$(block 1) member=$(block 2) users=$(block 3) scripted=$(block 4) clients=$(block 5)
grep -q '^openssl req -x509' <<<"$certificates" || fail "the first block makes no CA: $certificates"
grep -q '^etcd \.\.\. ' <<<"$member" || fail "the second block starts no member: $member"
grep -q '^\$E auth enable' <<<"$users" || fail "the third block turns no authentication on: $users"
grep -q -- '--interactive=false' <<<"$scripted" || fail "the fourth block is not the scripted user add: $scripted"
grep -q '^varno run' <<<"$clients" || fail "the fifth block takes no lock: $clients"

mkdir -p "$work/home/.config" "$work/runtime/varno" "$work/tmp" "$work/cwd"
chmod -R 700 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime"
export VARNO_NAMESPACE="$work/runtime/varno" TMPDIR="$work/tmp"
unset VARNO_CLUSTER VARNO_CLUSTER_PREFIX VARNO_CLUSTER_TTL VARNO_CLUSTER_CA VARNO_CLUSTER_CERT VARNO_CLUSTER_KEY
unset VARNO_CLUSTER_USER VARNO_CLUSTER_PASSWORD_FILE ETCDCTL_USER ETCDCTL_API
PATH="$(cd "$(dirname "$tool")" && pwd):$PATH"
cd "$work/cwd" || exit 1
printf '#!/bin/sh\necho "make-report.sh ran"\n' >make-report.sh
chmod +x make-report.sh

said=$(bash -e <<<"$certificates" 2>&1) || fail "the certificates' lines fail: $said"

# The member: the page's "etcd ..." with what a member of one needs, then
# the page's own flags.
flags=$(sed -e 's/^etcd \.\.\. //' -e 's/\\$//' <<<"$member" | tr '\n' ' ')
# shellcheck disable=SC2086 # the flags are words
etcd --name host1 --data-dir "$work/data" --listen-peer-urls "http://127.0.0.1:$peer" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer" --initial-cluster "host1=http://127.0.0.1:$peer" \
    $flags >"$work/etcd.log" 2>&1 &
etcd_pid=$!

# The etcdctl lines, each with the block's settings before them and its
# prompts answered: alice's user made as the script form makes it.
prelude=$(sed '/^\$E /,$d' <<<"$users")
echo 'alices-secret' >alice.password
etcdctl_line() {
    local line=$1 answer=$2
    printf '%s\n' "$answer" | bash -c "$prelude
$line" 2>&1
}
up=
for _ in $(seq 100); do
    if etcdctl_line '$E endpoint health' '' >/dev/null; then
        up=1
        break
    fi
    kill -0 "$etcd_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$up" ] || fail "the member does not answer over TLS: $(tail -n 20 "$work/etcd.log")"
while IFS= read -r line; do
    case "$line" in
    '$E user add root'*) answer=$'roots-secret\nroots-secret' ;;
    '$E user add alice'*) line=$scripted answer= ;;
    '$E --user root'*) answer='roots-secret' ;;
    *) answer= ;;
    esac
    said=$(etcdctl_line "$line" "$answer") || fail "'$line' fails: $said"
    case "$line" in
    '$E --user root user list'*) grep -qx 'alice' <<<"$said" || fail "root's user list lacks alice: $said" ;;
    esac
done < <(grep '^\$E ' <<<"$users")
said=$(etcdctl_line '$E user list' '') && fail "etcdctl without a user is let in after auth enable: $said"
grep -q 'user name is empty' <<<"$said" || fail "etcdctl without a user says: $said"

said=$(bash -e <<<"$clients" 2>&1) || fail "the client's lines fail: $said"
[ "$(tail -n 1 <<<"$said")" = "make-report.sh ran" ] || fail "alice's run says: $said"
[ "$(stat -c %a "$HOME/.varno-password")" = 600 ] || fail "the password file is not private"
echo "the secured cluster's recipe runs as printed, alice's lock taken over TLS (port $client)"
