/*
 * A model of the cluster lock protocol of src/cluster/cluster_lock.cpp, for
 * spin: one lock name, NC processes (clients), NG lease generations each,
 * etcd as one linearizable store with revisions. Each request of a client is
 * one atomic step of the store (d_step), so the store is linearizable by
 * construction; what the network and the members may do to a request is
 * the faults below, each one spent from a budget (FAULTS).
 *
 * What each part stands for, by the function of cluster_lock.cpp it models:
 *   Lock()           Cluster::PutKey (with Resume, TidyOrphans, EnsureLease,
 *                    NewKey, the takeOrJoin, namesUs, recordUs and leave
 *                    transactions, AwaitDeleteWithPut, KeepPlace)
 *   Unlock()         HeldNames::GiveUp's cluster path (src/lock/held_names.cpp):
 *                    IsLost, then Cluster::GiveUp / ReleaseKey / HeldUntil
 *   KeepAliveStep()  Cluster::KeepAlive: EndKeptPlaces, RevokeLostLease,
 *                    FindUnknownKeys, TidyOrphans / TidyOrphan / UndoTake
 *   Environment      lease expiry in the store, the keep-alive finding a lease
 *                    expired (LeaseGone / LeaseLost) or giving it up after a
 *                    TTL without renewal while the store keeps it, and the
 *                    delivery of a request held back in the network
 *
 * Faults (FAULT_KINDS, a mask of F_*):
 *   F_LOST    a request applied, its answer lost (the call sees no answer)
 *   F_DROP    a request not applied, no answer
 *   F_LATE    a request held in the network, the call sees no answer; a copy
 *             is applied later, after any later requests (one at a time)
 *   F_TWICE   a request applied, the member dies, the client sends it again
 *             and is answered by the second application
 *   F_EXPIRE  a lease ends in the store at any moment (its keys go)
 *   F_GIVEUP  the keep-alive gives a lease up as lost (no renewal for a TTL)
 *             while the store keeps it
 *   F_CUT     a watch is cut (the waiter looks again)
 *   F_STALE   the serializable read of the next key in line is answered by a
 *             member behind, from an older revision (after our key's): a key
 *             gone since, or none where one joined since
 *
 * The protocol before every take had a key of its own is selectable:
 *   OLD_KEYS   one key per lease, put again by every call of the name (the
 *              put keeps its create revision), and no look at the lease's
 *              keys by the keep-alive: finds two holders after a late
 *              give-up, after a late orphan delete, and through a leave that
 *              trusts a record written for the key's earlier use; and a late
 *              take leaving the lock held by nobody (check.sh has each)
 *   OLD_PROOF  Unlock's proof, when the give-up's guard is false, by the
 *              record's value alone: finds an Unlock reported done when a
 *              waiter recorded itself after the holder's lease ended
 *
 * Checked (assertions):
 *   mutual exclusion: at most one client holds with its lease alive
 *   Unlocked only when proven: an Unlock reported done took its key out
 *     in its own transaction (not a lease's end, not another's delete)
 *   no lock held by nobody forever: once every client is done and every
 *     request delivered, after a keep-alive round each, every key left
 *     under a live lease is its client's hold
 *
 * Abstracted away: the owner names (one per client), the holder's name read
 * by a contender, recursion and threads (HeldNames), RecordAgain,
 * UnlockNotHeld, abandonment, leases' timing (the TTL is any time), the
 * return grace's time (a kept place is resumed by the next Lock or ended by
 * the keep-alive, whichever comes), a resumed place re-reads instead of
 * watching on from where it was, compaction of the history, the grant's
 * faults, the keep-alive running beside a call (its steps run between calls
 * and at the end), and several members (one store, which answers or not).
 * A client's steps between two of its requests take no time (one atomic
 * sequence); the others move only at its requests and waits.
 */

#ifndef NC
#define NC 2
#endif
#ifndef NG
#define NG 2
#endif
/* keys (takes) per client; a client out of keys fails its Lock at once */
#ifndef NT
#define NT 3
#endif
/* Lock and Unlock calls of the first client, and of each other one */
#ifndef NOPS
#define NOPS 3
#endif
#ifndef NOPS_OTHERS
#define NOPS_OTHERS NOPS
#endif
#ifndef FAULTS
#define FAULTS 2
#endif

#define F_LOST   1
#define F_DROP   2
#define F_LATE   4
#define F_TWICE  8
#define F_EXPIRE 16
#define F_GIVEUP 32
#define F_CUT    64
#define F_STALE  128
#ifndef FAULT_KINDS
#define FAULT_KINDS 255
#endif
/* Only this kind of request is held back late (0: any write). */
#ifndef LATE_ONLY
#define LATE_ONLY 0
#endif
/* Only this kind of request is dropped or its answer lost (0: any). */
#ifndef DROP_ONLY
#define DROP_ONLY 0
#endif
/* The properties checked: C_EXCLUSION, C_PROOF, C_NOBODY. */
#define C_EXCLUSION 1
#define C_PROOF 2
#define C_NOBODY 4
#ifndef CHECKS
#define CHECKS 7
#endif
/* Set as a property fails, so that the failed assertion names it. */
bool two_holders = false;
bool unproven_unlock = false;
bool held_by_nobody = false;

#define CAN(f) ((FAULT_KINDS & (f)) != 0 && faults > 0 && !calm)
/* A fault taken from the budget, as one step (the guard of a choice). */
#define FAULT(f) atomic { CAN(f) -> faults-- }

#define NK (NC * NT)
#define NL (NC * NG)
#define NONE 255

/* record states */
#define R_NONE 0
#define R_HELD 1
#define R_RELEASED 2

/* answers */
#define OK 0
#define UNANSWERED 1
#define REFUSED 2

/* request kinds */
#define Q_TAKE 1
#define Q_NAMESUS 2
#define Q_RECORDUS 3
#define Q_LEAVE 4
#define Q_NEXT 5
#define Q_GIVEUP 6
#define Q_READREC 7
#define Q_UNDO 8
#define Q_READKEY 9
#define Q_DELKEY 10
#define Q_HELDUNTIL 11
#define Q_LIST 12
#define Q_REVOKE 13

/* how a key went: a give-up's own commit, a lease's end, another delete */
#define D_GIVEUP 1
#define D_LEASE 2
#define D_OTHER 3

/* --- the store -------------------------------------------------------------- */
byte rev = 1;
bool kx[NK];  /* the key exists */
byte kc[NK];  /* create revision (of its last incarnation) */
byte km[NK];  /* mod revision */
byte kl[NK];  /* lease */
byte kd[NK];  /* revision that last deleted it */
byte kby[NK]; /* how: D_* (a ghost, for the checks) */
bool la[NL];  /* the lease is alive in the store */
byte rs = R_NONE, rk = NONE, rm = 0; /* the holder record: state, key, mod revision */
byte ps = R_NONE, pk = NONE;         /* the record before its last write (the history at rm - 1) */

/* --- the clients ------------------------------------------------------------- */
byte lease[NC];   /* the lease the client counts on, NONE: none */
byte lost[NC];    /* a lease given up as lost and not yet revoked */
bool holding[NC];
byte hk[NC], hl[NC]; /* the hold: key, lease (its revision is the client's own) */
byte ck[NC];      /* the key the client waits with (for the watch's hand-over) */
byte wb[NC];      /* the key watched, NONE: none */
byte wev[NC];     /* 0: nothing yet, 1: deleted, 2: deleted with ours written */
#ifndef NO
#define NO 3      /* orphans per client */
#endif
byte faults = FAULTS;
bool calm = false;  /* the end: no more faults */
byte finished = 0; /* clients done with their calls */
byte tidied = 0;   /* clients done with their last keep-alive round */

/* A request held in the network (one at a time). */
byte qk = 0, qc, q1, q2, q3, q4;


#define KEY(c, t) ((c) * NT + (t))
#define CLIENT(k) ((k) / NT)
#define BIT(k) (1 << ((k) % NT))

/* Every key under the name created after revision r - 1 (ours among them). */
inline firstFrom(r, result) {
    result = true;
    i = 0;
    do
    :: i < NK -> if :: kx[i] && kc[i] < r -> result = false :: else fi; i++
    :: else -> break
    od
}

/* A commit at rev took keys out: their watchers see it, and whether the
 * same revision wrote their own key (a hand-over). */
inline notify() {
    i = 0;
    do
    :: i < NC ->
        if
        :: wb[i] != NONE && wev[i] == 0 && !kx[wb[i]] ->
            wev[i] = ((ck[i] != NONE && kx[ck[i]] && km[ck[i]] == rev) -> 2 : 1)
        :: else
        fi;
        i++
    :: else -> break
    od
}

inline delKey(k, how) {
    kx[k] = false; kd[k] = rev; kby[k] = how
}

inline putRecord(s, k) {
    ps = rs; pk = rk; rs = s; rk = k; rm = rev
}

/* One request applied by the store, answering into the slots of w. */
inline apply(kind, w, p1, p2, p3, p4) {
    d_step {
        asucc = false; aA = NONE; aB = NONE; aC = 0;
        if
        :: kind == Q_TAKE ->  /* PutKey's takeOrJoin: p1 key, p2 lease */
            if
            :: !la[p2] -> aC = REFUSED
            :: else ->
                rev++;
                i = 0; asucc = true;
                do
                :: i < NK -> if :: kx[i] -> asucc = false :: else fi; i++
                :: else -> break
                od;
                if
                :: !kx[p1] -> kx[p1] = true; kc[p1] = rev; kl[p1] = p2
                :: else
                fi;
                km[p1] = rev;
                if :: asucc -> putRecord(R_HELD, p1) :: else fi;
                aA = kc[p1]
            fi
        :: kind == Q_NAMESUS || kind == Q_RECORDUS ->  /* p1 key, p2 its revision */
            firstFrom(p2, asucc);
            asucc = asucc && kx[p1] && kc[p1] == p2 &&
                       (kind == Q_RECORDUS || (rs == R_HELD && rk == p1));
            if
            :: asucc && kind == Q_RECORDUS -> rev++; putRecord(R_HELD, p1)
            :: !asucc ->
                /* PreviousKey: the key created just before ours */
                i = 0; aC = 0;
                do
                :: i < NK ->
                    if :: kx[i] && kc[i] < p2 && kc[i] >= aC -> aA = i; aC = kc[i] :: else fi; i++
                :: else -> break
                od;
                aB = (kx[p1] -> 1 : 0)
            :: else
            fi
        :: kind == Q_LEAVE ->  /* p1 key, p2 its revision */
            asucc = kx[p1] && kc[p1] == p2 && rs == R_HELD && rk == p1;
            if
            :: !asucc && kx[p1] && kc[p1] == p2 -> rev++; delKey(p1, D_OTHER); notify()
            :: else
            fi
        :: kind == Q_NEXT ->  /* NextKey: p2 our revision */
            i = 0; aC = 255;
            do
            :: i < NK ->
                if :: kx[i] && kc[i] > p2 && kc[i] < aC -> aA = i; aC = kc[i] :: else fi; i++
            :: else -> break
            od
        :: kind == Q_GIVEUP ->  /* ReleaseKey's giveUp: p1 key, p2 revision, p3 next key, p4 its revision */
            asucc = kx[p1] && kc[p1] == p2;
            if
            :: asucc ->
                firstFrom(p2, t1);
                t2 = p3 != NONE && kx[p3] && kc[p3] == p4;
                rev++;
                delKey(p1, D_GIVEUP);
                if
                :: t1 && t2 -> putRecord(R_HELD, p3); km[p3] = rev
                :: t1 && !t2 -> putRecord(R_RELEASED, p1)
                :: else
                fi;
                notify()
            :: else -> aA = rs; aB = rk; aC = rm
            fi
        :: kind == Q_READREC ->
            aA = rs; aB = rk; aC = rm; asucc = (pk != NONE); aD = pk
        :: kind == Q_UNDO ->  /* UndoTake's undo: p1 key, p2 revision, p3 the record's mod revision, p4 state|key before */
            asucc = kx[p1] && kc[p1] == p2 && rm == p3;
            if
            :: asucc ->
                rev++; delKey(p1, D_OTHER);
                if
                :: p4 == NONE -> ps = rs; pk = rk; rs = R_NONE; rk = NONE; rm = rev
                :: else -> putRecord(R_RELEASED, p4)  /* a holder before that handed over: released */
                fi;
                notify()
            :: else
            fi
        :: kind == Q_READKEY ->
            asucc = kx[p1]; aC = kc[p1]
        :: kind == Q_DELKEY ->  /* p1 key, p2 revision */
            if
            :: kx[p1] && kc[p1] == p2 -> rev++; delKey(p1, D_OTHER); notify()
            :: else
            fi
        :: kind == Q_HELDUNTIL ->  /* p1 key, p2 revision, p3 the revision the record was written at */
            asucc = kc[p1] == p2 && p2 < p3 && (kx[p1] || kd[p1] >= p3)
        :: kind == Q_LIST ->  /* the lease's keys (timetolive with keys) as a mask of takes */
            aA = 0; asucc = la[p1];
            i = 0;
            do
            :: i < NK -> if :: kx[i] && kl[i] == p1 -> aA = aA | BIT(i) :: else fi; i++
            :: else -> break
            od
        :: kind == Q_REVOKE ->
            if
            :: la[p1] ->
                la[p1] = false; rev++;
                i = 0;
                do
                :: i < NK -> if :: kx[i] && kl[i] == p1 -> delKey(i, D_LEASE) :: else fi; i++
                :: else -> break
                od;
                notify()
            :: else
            fi
        :: else -> skip
        fi;
        printf("apply %d by %d (%d %d %d %d): succ %d A %d B %d C %d, rev %d\n", kind, w, p1, p2, p3, p4, asucc, aA, aB, aC, rev);
        i = 0; t1 = false; t2 = false
    }
}

/* What no one reads is not kept. */
inline noAnswer() {
    d_step { asucc = false; aA = 0; aB = 0; aC = 0; aD = 0; res = UNANSWERED }
}

/* Reads are never held back: a late read changes nothing. */
#define WRITES(kind) (kind == Q_TAKE || kind == Q_RECORDUS || kind == Q_LEAVE || kind == Q_GIVEUP || \
                      kind == Q_UNDO || kind == Q_DELKEY || kind == Q_REVOKE)

/* A client's steps between two requests take no time: each runs as one
 * atomic sequence, and a request is where the others may move (the client
 * blocks until the environment lets it on, at any later moment). */
bool go[NC];
inline yield(c) {
    go[c] = false;
    go[c]
}

/* A client's request through the network: answered, or one of the faults. */
inline call(c, kind, p1, p2, p3, p4) {
    yield(c);
    if
    :: apply(kind, c, p1, p2, p3, p4); res = (aC == REFUSED && kind == Q_TAKE -> REFUSED : OK)
    /* (for a read, an answer lost is one never given) */
    :: atomic { WRITES(kind) && (DROP_ONLY == 0 || kind == DROP_ONLY) && CAN(F_LOST) -> faults-- }; apply(kind, NC, p1, p2, p3, p4); noAnswer()
    :: atomic { (DROP_ONLY == 0 || kind == DROP_ONLY) && CAN(F_DROP) -> faults-- }; res = UNANSWERED
    :: atomic { CAN(F_LATE) && WRITES(kind) && (LATE_ONLY == 0 || kind == LATE_ONLY) && qk == 0 ->
        faults--; qk = kind; qc = c; q1 = p1; q2 = p2; q3 = p3; q4 = p4 }; res = UNANSWERED
    :: atomic { CAN(F_TWICE) && WRITES(kind) -> faults-- }; apply(kind, NC, p1, p2, p3, p4); apply(kind, c, p1, p2, p3, p4);
        res = (aC == REFUSED && kind == Q_TAKE -> REFUSED : OK)
    fi
}

inline orphan(c, k, r, take) {
    d_step {
        known = known & ~BIT(k);
        m = 0;
        do
        :: m < NO && ok[m] == NONE -> ok[m] = k; orv[m] = r; oft[m] = take; break
        :: m < NO && ok[m] != NONE -> m++
        :: m == NO -> assert(false)  /* more orphans than the model keeps */
        od;
        unsure = kL[(k) % NT];
        m = 0
    }
}

#if NO == 3
#define orphaned(c, k) (ok[0] == (k) || ok[1] == (k) || ok[2] == (k))
#define anyOrphan(c) (ok[0] != NONE || ok[1] != NONE || ok[2] != NONE)
#else
#define orphaned(c, k) (ok[0] == (k) || ok[1] == (k))
#define anyOrphan(c) (ok[0] != NONE || ok[1] != NONE)
#endif

inline unknow(c, k) {
    known = known & ~BIT(k)
}

/* Cluster::ReleaseKey for the hold (k, r); out: rel 0 Ours, 1 NotOurs, 2 Unanswered. */
inline releaseKey(c, k, r, rel) {
    nk = NONE; nr = 0;
    /* NextKey, serializable: a member behind answers from a revision of its
     * own between ours and now (the history up to there, never a part of it
     * only), so with a key that is gone since, or none where one joined since */
    if
    :: call(c, Q_NEXT, k, r, 0, 0); if :: res == OK && aA != NONE -> nk = aA; nr = aC :: else fi
    :: FAULT(F_STALE); yield(c);
        wr = r;
        do
        :: wr < rev -> wr++
        :: break
        od;
        nk = NONE;
        d_step {
            nr = 255; j = 0;
            do
            :: j < NK ->
                if
                :: kc[j] > r && kc[j] <= wr && (kx[j] || kd[j] > wr) && kc[j] < nr -> nk = j; nr = kc[j]
                :: else
                fi;
                j++
            :: else -> break
            od;
            if :: nk == NONE -> nr = 0 :: else fi;
            j = 0; wr = 0
        }
    fi;
    call(c, Q_GIVEUP, k, r, nk, nr);
    if
    :: res != OK -> rel = 2
    :: res == OK && asucc -> rel = 0
    :: else ->
        /* the record: held naming our key (a first attempt's released),
         * or our hand-over's value (held naming the next key) */
        if
        :: (aA == R_RELEASED && aB == k) || (nk != NONE && aA == R_HELD && aB == nk) ->
#ifdef OLD_PROOF
            rel = 0
#else
            wr = aC;
            call(c, Q_HELDUNTIL, k, r, wr, 0);
            rel = ((res == OK && asucc) -> 0 : 1)
#endif
        :: else -> rel = 1
        fi
    fi
}

/* Cluster::UndoTake of (k, r); out: rel as releaseKey's. */
inline undoTake(c, k, r, rel) {
    call(c, Q_READREC, 0, 0, 0, 0);
    if
    :: res != OK -> rel = 2
    :: res == OK && (aA != R_HELD || aB != k) -> rel = 1
    :: else ->
        wr = aC;
        /* the record at wr - 1: its key when there was one */
        nk = (asucc -> aD : NONE);
        call(c, Q_UNDO, k, r, wr, nk);
        rel = (res != OK -> 2 : (asucc -> 0 : 1))
    fi
}

/* Cluster::TidyOrphan of orphan slot o; out: done. */
inline tidyOrphan(c, o, done) {
    call(c, Q_READKEY, ok[o], 0, 0, 0);
    if
    :: res != OK -> done = false
    :: res == OK && (!asucc || (orv[o] != 0 && aC != orv[o])) -> done = true
    :: else ->
        r2 = aC;
        /* the key's value is the record that names it */
        if
        :: oft[o] -> undoTake(c, ok[o], r2, rel)
        :: else -> releaseKey(c, ok[o], r2, rel); rel = (rel == 2 -> 2 : 0)
        fi;
        if
        :: rel == 0 -> done = true
        :: rel == 2 -> done = false
        :: else ->
            call(c, Q_DELKEY, ok[o], r2, 0, 0);
            done = (res == OK)
        fi
    fi
}

inline tidyOrphans(c) {
    o = 0;
    do
    :: o < NO && ok[o] == NONE -> o++
    :: o < NO && ok[o] != NONE ->
        tidyOrphan(c, o, done);
        if
        :: done -> ok[o] = NONE; o++
        :: else -> break
        fi
    :: o == NO -> break
    od
}

/* Cluster::RevokeLostLease; out: done. */
inline revokeLost(c, done) {
    done = true;
    if
    :: lost[c] != NONE ->
        l = lost[c];
        call(c, Q_REVOKE, l, 0, 0, 0);
        if :: res == OK -> lost[c] = NONE :: else -> done = false fi
    :: else
    fi
}

/* One round of Cluster::KeepAlive, as far as keys go. */
inline keepAliveStep(c) {
    /* EndKeptPlaces: the grace is over */
    if
    :: kp != NONE -> orphan(c, kp, kpr, true); kp = NONE
    :: else
    fi;
    /* the lease found expired at a renewal */
    if :: lease[c] != NONE && !la[lease[c]] -> lease[c] = NONE :: else fi;
    if
    :: lease[c] == NONE -> revokeLost(c, done)
    :: else
    fi;
#ifndef OLD_KEYS
    /* FindUnknownKeys, after a renewal, once a call of the lease went unanswered */
    if
    :: lease[c] != NONE && unsure == lease[c] ->
        l = lease[c];
        call(c, Q_LIST, l, 0, 0, 0);
        if
        :: res == OK && asucc ->
            j = 0;
            do
            :: j < NT ->
                if
                :: (aA & (1 << j)) != 0 && (known & (1 << j)) == 0 &&
                   !orphaned(c, KEY(c, j)) ->
                    orphan(c, KEY(c, j), 0, true)
                :: else
                fi;
                j++
            :: else -> break
            od
        :: else
        fi
    :: else
    fi;
#endif
    tidyOrphans(c)
}

/* Cluster::EnsureLease; out: lease[c] (NONE: failed). */
inline ensureLease(c) {
    if
    :: lease[c] == NONE ->
        revokeLost(c, done);
        if
        :: done && gens < NG -> d_step { lease[c] = c * NG + gens; gens++; la[lease[c]] = true }
        :: else
        fi
    :: else
    fi
}

/* Cluster::PutKey (with Take around it); out: took 0 Taken, 1 HeldElsewhere, 2 Failed. */
inline lock(c, took) {
    resumed = false;
    /* Resume: the place kept after a wait that ran out */
    if
    :: kp != NONE && kpl == lease[c] -> resumed = true; k = kp; r = kpr; kp = NONE
    :: kp != NONE && kpl != lease[c] -> orphan(c, kp, kpr, true); kp = NONE
    :: else
    fi;
    tidyOrphans(c);
    again = true;
    took = NONE;
    do
    :: resumed -> break
    :: !resumed ->
        ensureLease(c);
        if
        :: lease[c] == NONE || takes == NT -> took = 2; break
        :: else
        fi;
#ifdef OLD_KEYS
        k = KEY(c, lease[c] % NG);
        takes++;
#else
        k = KEY(c, takes);
        takes++;
#endif
        known = known | BIT(k);
        l = lease[c];
        kL[(k) % NT] = l;
        call(c, Q_TAKE, k, l, 0, 0);
        if
        :: res == OK -> break
        :: res == REFUSED && again ->
            /* the store let the lease go: LeaseGone, and on under a new one */
            unknow(c, k); again = false;
            if :: lease[c] == l -> lease[c] = NONE :: else fi
        :: else -> orphan(c, k, 0, true); took = 2; break
        fi
    od;
    if
    :: took == NONE && !resumed && asucc -> took = 0; r = aA
    :: took == NONE && !resumed && !asucc -> r = aA
    :: else
    fi;
    /* the wait */
    first = false; unanswered = false;
    ck[c] = k;
    do
    :: took != NONE -> break
    :: took == NONE ->
        /* the wait runs out (before the next request) */
        if
        :: true -> break
        :: true
        fi;
        call(c, (first -> Q_RECORDUS : Q_NAMESUS), k, r, 0, 0);
        if
        :: res != OK ->
            if
            :: unanswered = true; break   /* with the wait running out */
            :: orphan(c, k, r, true); took = 2; break
            fi
        :: else
        fi;
        if
        :: asucc -> took = 0; break
        :: !asucc && aB == 0 -> unknow(c, k); took = 2; break
        :: !asucc && aB != 0 && aA == NONE -> first = true
        :: else ->
            d_step { wb[c] = aA; wev[c] = (kx[aA] -> 0 : 1) };
            yield(c);
            if
            :: wev[c] == 2 -> took = 0
            :: wev[c] == 1 -> skip
            :: FAULT(F_CUT)
            :: true -> wb[c] = NONE; wev[c] = 0; break  /* timed out watching */
            fi;
            wb[c] = NONE; wev[c] = 0
        fi
    od;
    ck[c] = NONE;
    if
    :: took == NONE && !unanswered ->
        /* KeepPlace */
        kp = k; kpr = r; kpl = lease[c]; took = 1
    :: took == NONE && unanswered ->
        /* the leave */
        call(c, Q_LEAVE, k, r, 0, 0);
        if
        :: res != OK -> orphan(c, k, r, true); took = 1
        :: res == OK && asucc -> took = 0
        :: else -> unknow(c, k); took = 1
        fi
    :: else
    fi;
    if
    :: took == 0 -> printf("client %d holds %d\n", c, k); d_step { holding[c] = true; hk[c] = k; hr = r; hl[c] = kl[k] }
    :: else
    fi
}

/* HeldNames::GiveUp's path for a held name; out: gave (true: Unlocked). */
inline unlock(c, gave) {
    gave = false;
    /* the caller is done with what the lock guards once it calls Unlock */
    holding[c] = false;
    if
    :: lease[c] != hl[c] -> unknow(c, hk[c])  /* lost: forgotten without a request */
    :: else ->
        releaseKey(c, hk[c], hr, rel);
        if
        :: rel == 2 -> orphan(c, hk[c], hr, false)
        :: else -> unknow(c, hk[c])
        fi;
        gave = (rel == 0);
        /* Unlocked only when proven: our own give-up took the key out */
        if
        :: (CHECKS & C_PROOF) != 0 && gave && !(!kx[hk[c]] && kby[hk[c]] == D_GIVEUP && kc[hk[c]] == hr) ->
            unproven_unlock = true; assert(!unproven_unlock)
        :: else
        fi
    fi;
    printf("client %d unlocked %d\n", c, gave)
}

/* The values of a call that are dead after it, reset so that states that
 * differ only in them are one. */
inline reset(c) {
    d_step {
        i = 0; j = 0; m = 0; o = 0; k = 0; r = 0; r2 = 0; l = 0; nk = 0; nr = 0; wr = 0; rel = 0; took = 0;
        t1 = false; t2 = false; done = false; resumed = false; again = false; first = false;
        unanswered = false; gave = false;
        asucc = false; aA = 0; aB = 0; aC = 0; aD = 0; res = 0
    }
}

proctype Client(byte c) {
    byte i, j, m, o, k, r, r2, l, nk, nr, wr, rel, took, ops = (c == 0 -> NOPS : NOPS_OTHERS);
    bool t1, t2, done, resumed, again, first, unanswered, gave;
    /* the answer to the last request */
    bool asucc;
    byte aA, aB, aC, aD, res;
    /* the process's own state (Cluster's members) */
    byte gens;           /* leases granted so far */
    byte takes;          /* keys used so far (takes_) */
    byte known;          /* bit per take: the keys a call knows (known_) */
    byte unsure = NONE;  /* a lease some call of which went unanswered (unsure_) */
    byte kL[NT];         /* the lease each key's name carries */
    byte hr;             /* the hold's create revision */
    byte kp = NONE, kpr, kpl;  /* a kept place (kept_): key, revision, lease */
    byte ok[NO], orv[NO];      /* orphans_: key, revision (0: not known to exist) */
    bool oft[NO];              /* of a take */
    d_step { i = 0; do :: i < NO -> ok[i] = NONE; i++ :: else -> break od; i = 0 };
    do
    :: atomic { ops > 0 && !holding[c] -> ops--; lock(c, took); reset(c) }
    :: atomic { ops > 0 && holding[c] -> ops--; unlock(c, gave); reset(c) }
    :: atomic { ops > 0 && (kp != NONE || anyOrphan(c) || lost[c] != NONE) ->
        keepAliveStep(c); reset(c) }
    :: ops == 0 -> break
    od;
    reset(c);
    /* done: every request delivered, then one keep-alive round without faults */
    finished++;
    (finished == NC && qk == 0);
    calm = true;
    atomic { keepAliveStep(c); keepAliveStep(c); tidied++ };
    (tidied == NC);
    /* No lock held by nobody: every key left under a live lease is a hold */
    d_step {
        i = 0;
        do
        :: i < NK ->
            if
            :: (CHECKS & C_NOBODY) != 0 && kx[i] && la[kl[i]] && !(holding[CLIENT(i)] && hk[CLIENT(i)] == i) ->
                held_by_nobody = true; assert(!held_by_nobody)
            :: else
            fi;
            i++
        :: else -> break
        od
    }
}

/* The store's and the network's own moves, and the keep-alive's view of
 * the lease. */
#define GONE(i) (lease[i] != NONE && !la[lease[i]])
#if NC > 2
#define ANYGONE (GONE(0) || GONE(1) || GONE(2))
#else
#define ANYGONE (GONE(0) || GONE(1))
#endif

active proctype Environment() {
    byte i, j, q;
    bool t1, t2;
    bool asucc;
    byte aA, aB, aC, aD, res;
    do
    :: qk != 0 -> apply(qk, NC, q1, q2, q3, q4); d_step { qk = 0; q1 = 0; q2 = 0; q3 = 0; q4 = 0; qc = 0; asucc = false; aA = 0; aB = 0; aC = 0; aD = 0 } /* a late request arrives */
    :: qk != 0 && finished == NC -> d_step { qk = 0; q1 = 0; q2 = 0; q3 = 0; q4 = 0; qc = 0 }  /* or never */
    :: atomic {
        CAN(F_EXPIRE) ->
        /* a lease ends in the store */
        q = 0;
        do
        :: q < NL && la[q] -> break
        :: q < NL -> q++
        :: q == NL -> break
        od;
        if :: q < NL -> faults-- :: else fi
       };
       if :: q < NL -> apply(Q_REVOKE, NC, q, 0, 0, 0) :: else fi;
       d_step { asucc = false; aA = 0; aB = 0; aC = 0; aD = 0 };
       q = 0
    :: atomic {
            CAN(F_GIVEUP) ->
            /* no renewal for a TTL: the client gives its lease up, the store keeps it */
            i = 0;
            do
            :: i < NC && lease[i] != NONE && lost[i] == NONE -> faults--; lost[i] = lease[i]; lease[i] = NONE; break
            :: i < NC -> i++
            :: i == NC -> break
            od;
            i = 0
        }
    :: atomic {
        /* LeaseGone: the keep-alive finds the lease expired */
        ANYGONE ->
        i = 0;
        do
        :: i < NC && lease[i] != NONE && !la[lease[i]] -> lease[i] = NONE; break
        :: i < NC -> i++
        :: i == NC -> break
        od;
        i = 0
       }
    /* the clients' requests go on when the environment lets them */
    :: d_step { !go[0] -> go[0] = true }
    :: d_step { !go[1] -> go[1] = true }
#if NC > 2
    :: d_step { !go[2] -> go[2] = true }
#endif
    :: tidied == NC -> break
    od
}

/* Mutual exclusion among holders whose leases are alive. */
active proctype Exclusion() {
end:
    atomic {
        (holding[0] && la[hl[0]] && holding[1] && la[hl[1]]
#if NC > 2
          || holding[0] && la[hl[0]] && holding[2] && la[hl[2]]
          || holding[1] && la[hl[1]] && holding[2] && la[hl[2]]
#endif
        ) -> two_holders = true; assert(!two_holders || (CHECKS & C_EXCLUSION) == 0)
    }
}

init {
    byte i, j;
    d_step {
        i = 0;
        do
        :: i < NC ->
            lease[i] = NONE; lost[i] = NONE; hk[i] = NONE; ck[i] = NONE; wb[i] = NONE; i++
        :: else -> break
        od
    }
    atomic {
        i = 0;
        do
        :: i < NC -> run Client(i); i++
        :: else -> break
        od
    }
}
