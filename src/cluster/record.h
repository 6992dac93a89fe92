// The holder record: who took a lock name last, and how it ended. It carries
// no lease, so it outlives its holder. Its value is four lines:
//   held | released | abandoned
//   the holder's lock key
//   the lock name, encoded as keys are (records are found case-folded, and
//   the state describes only that exact name)
//   the owner name, encoded the same way
// Divisions: the record's value; the look at a lock name (its holder's key
// and its record in one read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/etcd.h"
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

// What one read of a lock name finds, in the store's one revision: the key
// created first under its folder (the holder's; its key and revisions only)
// and the holder record's key. The library's Unlock of a name it does not
// hold, its read of the holder, and the tool's commands all look so.
struct LockLook {
    std::int64_t revision = 0;
    std::optional<KeyValue> holder;
    std::optional<KeyValue> record;
};
// The first key created under folder, its key and revisions only: the
// holder's.
Range FirstKey(const std::string& folder);
// LookAtLock's one read: the first key under name's folder, then its
// record, then (for a name whose record the earlier fold put elsewhere)
// the record there.
Txn LookRequest(const KeySpace& keys, const Units& name, bool serializable);
// serializable: answered by the member asked, without a round trip to the
// leader (for a name that is only shown).
CallResult LookAtLock(EtcdClient& client, const KeySpace& keys, const Units& name, Deadline deadline, LockLook* look,
                      bool serializable = false);

}  // namespace varno::cluster
