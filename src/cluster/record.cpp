/*
 * Turns a holder record into four lines of text and back, and looks at a lock name with one
 * transaction of reads. LookRequest fixes which reads go in and their order, and LookAtLock sends
 * them and picks each response by its position, so the two must change together. Both ask the
 * KeySpace whether the name has an earlier record key, which decides between two reads and three.
 */
#include "cluster/record.h"

namespace varno::cluster {

// ParseRecord compares against these same words, so a word changed here alone would make it refuse
// the records written with it.
const char* StateName(HolderState state) {
    switch (state) {
        case HolderState::Held:
            return "held";
        case HolderState::Released:
            return "released";
        case HolderState::Abandoned:
            return "abandoned";
    }
    return "";
}

std::string FormatRecord(const HolderRecord& record) {
    std::string value = StateName(record.state);
    value += '\n';
    // The key goes in as it is and must hold no newline: ParseRecord would find a fifth line and
    // refuse the value.
    value += record.lockKey;
    value += '\n';
    value += EncodeUnits(record.lockName.data(), record.lockName.size());
    value += '\n';
    value += EncodeUnits(record.owner.data(), record.owner.size());
    return value;
}

bool ParseRecord(std::string_view value, HolderRecord* record) {
    std::string_view lines[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t end = value.find('\n');
        // Lines one to three must end in a newline and the fourth must not, so three lines, five
        // lines or a trailing newline all fail.
        if ((end == std::string_view::npos) != (i == 3)) return false;
        lines[i] = value.substr(0, end);
        if (end != std::string_view::npos) value.remove_prefix(end + 1);
    }
    if (lines[0] == "held")
        record->state = HolderState::Held;
    else if (lines[0] == "released")
        record->state = HolderState::Released;
    else if (lines[0] == "abandoned")
        record->state = HolderState::Abandoned;
    else
        return false;
    // The state and key are stored before the names are decoded, so a false return can leave the
    // record partly overwritten.
    record->lockKey = std::string(lines[1]);
    return DecodeUnits(lines[2], &record->lockName) && DecodeUnits(lines[3], &record->owner);
}

Range FirstKey(const std::string& folder) {
    Range first{folder, FolderEnd(folder)};
    first.order = Range::Order::Ascend;
    first.limit = 1;
    first.keysOnly = true;
    return first;
}

Txn LookRequest(const KeySpace& keys, const Units& name, bool serializable) {
    Range first = FirstKey(keys.LockFolder(name.data(), name.size()));
    first.serializable = serializable;
    Range recordKey{keys.RecordKey(name.data(), name.size())};
    recordKey.serializable = serializable;
    Txn txn;
    txn.Then(Operation::Read(first));
    txn.Then(Operation::Read(recordKey));
    // A record written before every letter was folded is found where that
    // build wrote it, while it names the key that holds: the holder's own.
    Range earlierKey{keys.EarlierRecordKey(name.data(), name.size())};
    earlierKey.serializable = serializable;
    // Added last, so the holder and record keep positions 0 and 1 whether or not this read is
    // there.
    if (!earlierKey.key.empty()) txn.Then(Operation::Read(earlierKey));
    return txn;
}

CallResult LookAtLock(EtcdClient& client, const KeySpace& keys, const Units& name, Deadline deadline, LockLook* look,
                      bool serializable) {
    *look = LockLook();
    const bool earlier = !keys.EarlierRecordKey(name.data(), name.size()).empty();
    const Txn txn = LookRequest(keys, name, serializable);
    const Reply holder{0}, record{1}, earlierRecord{2};
    Json answer;
    const CallResult result = client.Call("/v3/kv/txn", txn.ToJson(), deadline, &answer);
    if (result != CallResult::Ok) return result;
    const TxnResult read(answer);
    look->revision = read.revision();
    // An answer without the reads' responses finds neither.
    if (!read.is_ok() || read.size() != (earlier ? 3u : 2u)) return result;
    if (const KeyValue* kv = read.first(holder)) look->holder = *kv;
    if (const KeyValue* kv = read.first(record)) look->record = *kv;
    HolderRecord named;
    // The record at the present key wins. The earlier one counts only while a holder exists and
    // its key equals the one the record names; with no holder it is ignored.
    if (earlier && !look->record && look->holder) {
        if (const KeyValue* kv = read.first(earlierRecord);
            kv != nullptr && ParseRecord(kv->value, &named) && named.lockKey == look->holder->key) {
            look->record = *kv;
        }
    }
    return result;
}

}  // namespace varno::cluster
