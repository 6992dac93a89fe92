// The lock rules over the cluster backend, whose key per lock name is the
// whole process's: a table of the names the process holds or is taking
// (name -> owning thread, depth, the backend's hold) gives ownership by
// thread and recursion; the process's other threads wait on it, within the
// same wait as a contender elsewhere, and never reach the cluster for a name
// their process holds; it keeps the held-lock limit; and a thread that ends
// holding names leaves them abandoned, as a mutex's would be. Cluster mode
// only: it allocates, as the cluster's requests do.
//
// Divisions: taking; giving up; what the tool and the caller read; a
// thread's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cluster/names.h"
#include "lock/backend.h"

namespace varno::lock {

using ClusterText = cluster::Units;

// The calling thread takes name and records owner (already cut), waiting up
// to waitMs for another holder, in the process or elsewhere (kWaitForever:
// without end). On HeldElsewhere *holder is the recorded holder's name,
// uncut; a null holder spares the read.
Took TakeClusterLock(const ClusterText& name, const ClusterText& owner, std::uint32_t waitMs, ClusterText* holder);

// Unlock: the calling thread's own name, else another thread of the
// process's (waited for), else another process's.
Gave GiveUpClusterLock(const ClusterText& name);

// The calling thread's last Unlock of a name it held found the lock lost:
// its lease ended, or the cluster shows its key gone before the give-up.
bool LastClusterUnlockFoundLoss();

// The calling thread's hold on name, and its fencing token when it is
// Held (0 otherwise). Without confirm, from what the process knows (its
// lease found gone, a loss found before), with no round trip; with it, once
// the cluster has shown the key still there, within one wait.
struct HoldOf {
    Holds holds = Holds::NotHeld;
    std::int64_t token = 0;
};
HoldOf ClusterHoldOf(const ClusterText& name, bool confirm);

// The fencing token of the calling thread's hold on name: the create
// revision of its key, which the transaction that made it the holder gave.
// 0 when the thread does not hold the name (or its lease is lost).
std::int64_t ClusterFencingToken(const ClusterText& name);

}  // namespace varno::lock
