// Lock and Unlock across machines, on an etcd cluster. Selected when
// VARNO_CLUSTER names the members; nothing of it runs or allocates otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "varno.h"

namespace varno::cluster {

inline constexpr std::size_t kNameBufferUnits = MaxHolderNameUnits + 1;

// True when VARNO_CLUSTER is set and not empty; looked up once.
bool Selected() noexcept;

// The calling thread takes lockName (length units, already checked) and
// records owner (already cut to size), waiting up to waitMs for the holder
// (VARNO_INFINITE: without end; 0: not at all, the round trips that take or
// refuse the lock still bounded by the two seconds of Lock).
// named receives what Lock hands back: the owner on LockTaken, the recorded
// holder on LockHeldElsewhere.
std::uint32_t Lock(const VarnoChar* lockName, std::size_t length, const VarnoChar* owner,
                   VarnoChar (&named)[kNameBufferUnits], std::uint32_t waitMs) noexcept;

std::uint32_t Unlock(const VarnoChar* lockName, std::size_t length) noexcept;

// The fencing token of the calling thread's hold on lockName: the create
// revision of its key, which the transaction that made it the holder gave.
// 0 when the thread does not hold the name (or its lease is lost).
std::int64_t FencingToken(const VarnoChar* lockName, std::size_t length) noexcept;

// lost (null: none) is called on the keep-alive thread whenever the
// process's lease is found gone while it held locks: each of them may have
// another holder already. One function per process, for the tool.
void WhenLocksLost(void (*lost)()) noexcept;

// For the Windows library's entry routine when the process exits: its other
// threads, the keep-alive thread among them, are gone already, so nothing
// may be waited for. Revokes the lease if the process held cluster locks.
void ProcessEnding() noexcept;

// Why the process's last cluster call that failed did ("certificate of
// 127.0.0.1 not trusted", "authentication failed for user alice"), for the
// tool's messages; empty when none has failed.
std::string FailureReason();

}  // namespace varno::cluster
