#!/bin/sh
# Checks the model of the cluster lock protocol (cluster_lock.pml beside
# this script) with spin: the protocol as built must pass every
# configuration below, and the protocol before every take had a key of its
# own (OLD_KEYS), or with Unlock's proof by the record's value (OLD_PROOF),
# must fail the property its configuration names, which shows that the
# checker can find what it looks for.
#
#   check.sh WORK_FOLDER [NAME...]
#
# Each configuration is built and searched in a folder of its own under
# WORK_FOLDER; NAME picks configurations (all by default). Exit 0 when every
# one came out as expected, 1 otherwise, 77 when spin or a C compiler is
# missing. Each search is bounded to 1,500 MB (pan's MEMLIM); a search that
# runs out of it counts as failed, not passed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: check.sh WORK_FOLDER [NAME...]}
shift
command -v spin >/dev/null 2>&1 || { echo "spin is not installed: skipped"; exit 77; }
cc=${CC:-cc}
command -v "$cc" >/dev/null 2>&1 || { echo "no C compiler ($cc): skipped"; exit 77; }

# name | expected: pass, or the ghost flag of the property that must fail | spin -D options
# Request kinds for LATE_ONLY and DROP_ONLY: 1 take, 2 namesUs read,
# 4 leave, 6 give-up, 10 orphan delete. Fault kinds: 1 lost answer, 2 dropped,
# 4 late, 8 twice, 16 lease ended, 32 lease given up, 64 cut watch, 128 stale read.
configurations='
two-faults|pass|-DFAULTS=2 -DNOPS=3 -DNOPS_OTHERS=2
one-fault|pass|-DFAULTS=1 -DNOPS=3
leases-and-watches|pass|-DFAULTS=2 -DNOPS=3 -DFAULT_KINDS=240
three-clients|pass|-DNC=3 -DFAULTS=1 -DNOPS=2 -DNOPS_OTHERS=1
old-late-give-up|two_holders|-DOLD_KEYS -DFAULTS=2 -DNOPS=3 -DNOPS_OTHERS=2 -DFAULT_KINDS=7 -DLATE_ONLY=6 -DCHECKS=1
old-late-orphan-delete|two_holders|-DOLD_KEYS -DFAULTS=2 -DNOPS=3 -DNOPS_OTHERS=2 -DFAULT_KINDS=7 -DLATE_ONLY=10 -DDROP_ONLY=2 -DCHECKS=1
old-rejoined-key|two_holders|-DOLD_KEYS -DFAULTS=2 -DNOPS=3 -DNOPS_OTHERS=2 -DFAULT_KINDS=7 -DLATE_ONLY=4 -DDROP_ONLY=2 -DCHECKS=1
old-late-take|held_by_nobody|-DOLD_KEYS -DFAULTS=1 -DNOPS=3 -DNOPS_OTHERS=2 -DFAULT_KINDS=4 -DLATE_ONLY=1 -DCHECKS=4
old-value-proof|unproven_unlock|-DOLD_PROOF -DFAULTS=1 -DNOPS=3 -DNOPS_OTHERS=2 -DFAULT_KINDS=16 -DCHECKS=2
'

# wanted NAME [PICK...]: NAME is among the picks, or none is given.
wanted() {
    [ $# -eq 1 ] && return 0
    name=$1
    shift
    for pick in "$@"; do [ "$pick" = "$name" ] && return 0; done
    return 1
}

failed=0
ran=0
IFS='
'
for line in $configurations; do
    IFS='|' read -r name expected options <<EOF
$line
EOF
    wanted "$name" "$@" || continue
    ran=$((ran + 1))
    folder=$work/$name
    rm -rf "$folder" && mkdir -p "$folder" || exit 1
    cp "$here/cluster_lock.pml" "$folder/" || exit 1
    unset IFS
    # Compiling pan takes longer than the searches that stop at their first
    # counter-example: those are not optimised, and -O1 searches as fast as -O2.
    optimise=-O0
    [ "$expected" = pass ] && optimise=-O1
    # shellcheck disable=SC2086 # the options are words
    if ! (cd "$folder" && spin -a $options cluster_lock.pml >spin.log 2>&1 &&
        "$cc" $optimise -w -DSAFETY -DCOLLAPSE -DMEMLIM=1500 -o pan pan.c >cc.log 2>&1); then
        echo "$name: the model did not build"
        cat "$folder/spin.log" "$folder/cc.log" 2>/dev/null
        failed=1
        continue
    fi
    started=$(date +%s)
    (cd "$folder" && ./pan -m200000 -w25 >pan.log 2>&1)
    took=$(($(date +%s) - started))
    log=$folder/pan.log
    states=$(sed -n 's/^ *\([0-9]*\) states, stored.*/\1/p' "$log")
    memory=$(sed -n 's/^ *\([0-9.]*\).total actual memory usage.*/\1/p' "$log")
    summary="${states:-?} states, ${memory:-?} MB, ${took} s"
    if [ "$expected" = pass ]; then
        if grep -q 'errors: 0' "$log" && ! grep -q 'Search not completed\|out of memory' "$log"; then
            echo "$name: passed ($summary)"
        else
            echo "$name: FAILED, expected to pass ($summary)"
            grep 'pan:\|error\|Search not completed\|out of memory' "$log"
            (cd "$folder" && [ -f cluster_lock.pml.trail ] && spin $options -t cluster_lock.pml 2>&1 |
                grep 'apply\|client\|assert' | tail -40)
            failed=1
        fi
    else
        if grep -q "assertion violated.*$expected" "$log"; then
            echo "$name: counter-example found, as expected: $expected ($summary)"
            # The counter-example, as the requests the store applied.
            (cd "$folder" && spin $options -t cluster_lock.pml 2>&1 | grep 'apply\|client' | sed 's/^ */  /')
        else
            echo "$name: FAILED, no counter-example for $expected ($summary)"
            grep 'pan:\|errors' "$log"
            failed=1
        fi
    fi
    IFS='
'
done
unset IFS
[ "$ran" -gt 0 ] || { echo "no configuration named $*"; exit 1; }
exit $failed
