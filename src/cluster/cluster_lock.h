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
// records owner (already cut to size), waiting up to two seconds in all.
// named receives what Lock hands back: the owner on LockTaken, the recorded
// holder on LockHeldElsewhere.
std::uint32_t Lock(const VarnoChar* lockName, std::size_t length, const VarnoChar* owner,
                   VarnoChar (&named)[kNameBufferUnits]) noexcept;

std::uint32_t Unlock(const VarnoChar* lockName, std::size_t length) noexcept;

// For the Windows library's entry routine when the process exits: its other
// threads, the keep-alive thread among them, are gone already, so nothing
// may be waited for. Revokes the lease if the process held cluster locks.
void ProcessEnding() noexcept;

// Why the process's last cluster call that failed did ("certificate of
// 127.0.0.1 not trusted", "authentication failed for user alice"), for the
// tool's messages; empty when none has failed.
std::string FailureReason();

}  // namespace varno::cluster
