// The holder record: who took a lock name last, and how it ended. It carries
// no lease, so it outlives its holder. Its value is four lines:
//   held | released | abandoned
//   the holder's lock key
//   the lock name, encoded as keys are (records are found case-folded, and
//   the state describes only that exact name)
//   the owner name, encoded the same way
#pragma once

#include <string>
#include <string_view>

#include "cluster/names.h"

namespace varno::cluster {

enum class HolderState { Held, Released, Abandoned };

struct HolderRecord {
    HolderState state = HolderState::Held;
    std::string lockKey;
    Units lockName;
    Units owner;
};

std::string FormatRecord(const HolderRecord& record);
bool ParseRecord(std::string_view value, HolderRecord* record);
const char* StateName(HolderState state);

}  // namespace varno::cluster
