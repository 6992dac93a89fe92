// Where cluster mode is not built yet: every lock is local.
#include "cluster/cluster_lock.h"

namespace varno::cluster {

bool Selected() noexcept { return false; }

std::uint32_t Lock(const VarnoChar*, std::size_t, const VarnoChar*, VarnoChar (&named)[kNameBufferUnits]) noexcept {
    named[0] = 0;
    return ErrorCreateFailed;
}

std::uint32_t Unlock(const VarnoChar*, std::size_t) noexcept { return ErrorCreateFailed; }

}  // namespace varno::cluster
