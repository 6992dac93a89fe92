// The cluster backend: a lock name's key on an etcd cluster for the whole
// process, and the process's lease that every such key carries. Selected
// when VARNO_CLUSTER names the members; nothing of it runs or allocates
// otherwise. Which thread of the process holds, how often, how long the
// others wait and how many names may be held are the lock rules' (HeldNames,
// src/lock/held_names.h), never this medium's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cluster/names.h"
#include "cluster/socket.h"
#include "lock/backend.h"

namespace varno::cluster {

// True when VARNO_CLUSTER is set and not empty; looked up once.
bool Selected() noexcept;

// VARNO_CLUSTER names members the process can speak to.
bool Usable();

// The process's hold on a lock name: the key it put, the revision that
// created it (the fencing token), the lease it carries, the owner recorded.
struct Hold {
    Units name;
    std::string key;
    std::int64_t revision = 0;
    std::int64_t lease = 0;
    Units owner;
};

// holder bounds the wait for another process's holder; calls bounds the
// round trips that take or refuse the lock, which a wait of no time still
// gives their time.
struct Deadlines {
    Deadline holder;
    Deadline calls;
};

// The process takes name and records owner in the same commit, or joins
// the line of waiters until deadlines.holder. On Taken *hold is filled; on
// HeldElsewhere *holder is the recorded holder's name (empty when none is
// recorded), uncut; a null holder spares the read.
lock::Took Take(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder);

// Records owner for a name the process holds already, guarded by its key:
// Lost when the key is gone (its lease ran out), Failed when the cluster
// did not answer.
enum class Recorded { Recorded, Lost, Failed };
Recorded RecordAgain(Hold& hold, const Units& owner, Deadline deadline);

// The hold's lease was found gone: another process may hold the name now.
bool IsLost(const Hold& hold);

// Whether the hold is still the process's as the cluster shows it now, in
// one read: Held while its key is there as the hold's take created it,
// Lost once it is gone (its lease ran out, or it was taken out) or its
// lease was found gone, Unanswered when the cluster did not answer by
// deadline. A stalled holder learns here what its keep-alive has yet to.
enum class Standing { Held, Lost, Unanswered };
Standing Confirm(const Hold& hold, Deadline deadline);

// Deletes the hold's key and hands the lock to the next in line, or records
// how it ended (released, or abandoned by a thread that ended holding it):
// Given when the cluster shows the key the process's until that commit,
// Lost when it was not (its lease ended; another may have held it since),
// Unanswered when the cluster did not answer (the key is given up later).
enum class Ending { Released, Abandoned };
enum class Given { Given, Lost, Unanswered };
Given GiveUp(const Hold& hold, Ending ending, Deadline deadline);

// The hold of a thread that ended holding it, given up as abandoned by the
// library's own thread; done(name) is called there once it is (at once
// when the process's cluster state is gone). Returns at once: a thread's
// end must not wait for the cluster.
void GiveUpAbandoned(const Hold& hold, void (*done)(const Units& name));

// The library's thread calls check once a renewal period, so that the holds
// of threads that ended untold (TerminateThread) go within one.
void WatchHolders(void (*check)()) noexcept;

// A lost hold is forgotten without a request.
void Forget(const Hold& hold);

// The recorded holder of name while it is held, uncut; empty when it is free
// or its holder records no name. Read after a wait until waitedUntil, with a
// grace for the read itself.
Units ReadHolder(const Units& name, Deadline waitedUntil);

// Unlock of a name the process does not hold: waits until deadline while
// another process holds it (StillHeld then), frees it once when its holder
// ended without Unlock (Abandoned), else NothingHeld.
lock::Gave UnlockNotHeld(const Units& name, Deadline deadline);

// lost (null: none) is called on the keep-alive thread whenever the
// process's lease is found gone while it held locks: each of them may have
// another holder already. One function per process, for the tool.
void WhenLocksLost(void (*lost)()) noexcept;

// For the Windows library's entry routine when the process exits: its other
// threads, the keep-alive thread among them, are gone already, so nothing
// may be waited for, and the loader lock is held: it leaves the process's
// cluster state be, and its lease runs out within its TTL.
void ProcessEnding() noexcept;

// Why the process's last cluster call that failed did ("certificate of
// 127.0.0.1 not trusted", "authentication failed for user alice"), for the
// tool's messages; empty when none has.
std::string FailureReason();

}  // namespace varno::cluster
