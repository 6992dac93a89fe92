#include "cluster.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "exit_codes.h"
#include "system.h"

#include "cluster/cluster_lock.h"
#include "cluster/etcd.h"
#include "cluster/names.h"
#include "cluster/record.h"
#include "cluster/settings.h"
#include "cluster/socket.h"
#include "common/limits.h"
#include "lock/held_names.h"

namespace varno::tool {
namespace {

using namespace varno::cluster;

// A look at a lock waits no longer than Lock would.
Deadline OneWait() { return Clock::now() + std::chrono::milliseconds(kWaitMs); }

// The tool's own clients live for one look; what the last one that failed
// said outlives it, for the message.
struct Failure {
    std::string reason;
    bool silence = true;  // no member answered in time, or none was asked
};
Failure& ToolFailure() {
    static Failure failure;
    return failure;
}

void KeepFailure(const EtcdClient& client) { ToolFailure() = {client.Failure(), client.FailureIsSilence()}; }

CallResult Ask(EtcdClient& client, std::string_view path, const Json& request, Json* answer) {
    const CallResult result = client.Call(path, request, OneWait(), answer);
    if (result != CallResult::Ok) KeepFailure(client);
    return result;
}

// The library's own settings: the environment, and on Windows the user's
// registry setting where the environment gives none.
bool Connect(EtcdClient& client) {
    const std::string urls = Setting("VARNO_CLUSTER");
    return !urls.empty() && client.Configure(urls);
}

bool StartsWithAscii(const Text& word, const char* ascii) {
    for (std::size_t i = 0; ascii[i] != 0; ++i) {
        if (i >= word.size() || word[i] != static_cast<VarnoChar>(ascii[i])) return false;
    }
    return true;
}

// The first key of the lock's folder (its holder), and the record.
struct Looked {
    bool answered = false;
    bool held = false;
    std::string holderKey;
    std::int64_t holderRevision = 0;  // the holder's fencing token
    bool recorded = false;
    HolderRecord record;
};

Looked LookNow(const Text& name) {
    Looked looked;
    EtcdClient client;
    if (!Connect(client)) return looked;
    LockLook look;
    if (LookAtLock(client, KeySpaceOfEnvironment(), name, OneWait(), &look) != CallResult::Ok) {
        KeepFailure(client);
        return looked;
    }
    looked.answered = true;
    if (look.holder) {
        looked.held = true;
        looked.holderKey = look.holder->key;
        looked.holderRevision = look.holder->createRevision;
    }
    if (look.record) looked.recorded = ParseRecord(look.record->value, &looked.record);
    return looked;
}

// A command looks at a lock once: what it prints (the holder, the state)
// comes from one answer, within one deadline.
bool lookDone = false;

const Looked& Look(const Text& name) {
    static Text lookedName;
    static Looked looked;
    bool& done = lookDone;
    if (!done || lookedName != name) {
        looked = LookNow(name);
        lookedName = name;
        done = true;
    }
    return looked;
}

// --- forget

enum class Guarded { Removed, Held, Changed, Failed };

// Deletes recordKey, as last changed at modRevision, while the folder of
// each of names holds no key; else says whether one did.
Guarded RemoveGuarded(EtcdClient& client, const KeySpace& keys, const std::string& recordKey, std::int64_t modRevision,
                      const std::vector<Units>& names) {
    Txn txn;
    std::vector<Reply> firsts;
    for (const Units& name : names) {
        const std::string folder = keys.LockFolder(name.data(), name.size());
        txn.If(Compare::CreatedAt(folder, 0, FolderEnd(folder)));
        Range first{folder, FolderEnd(folder)};
        first.limit = 1;
        first.keysOnly = true;
        firsts.push_back(txn.Else(Operation::Read(first)));
    }
    txn.If(Compare::ModifiedAt(recordKey, modRevision));
    txn.Then(Operation::Delete(recordKey));
    Json answer;
    if (Ask(client, "/v3/kv/txn", txn.ToJson(), &answer) != CallResult::Ok) return Guarded::Failed;
    const TxnResult result(answer);
    if (!result.is_ok()) return Guarded::Failed;
    if (result.succeeded()) return Guarded::Removed;
    for (const Reply& first : firsts) {
        if (result.first(first) != nullptr) return Guarded::Held;
    }
    return Guarded::Changed;
}

// The names whose locks guard a record: the one asked for and the one the
// record was written for, which may differ in case.
std::vector<Units> GuardingNames(const Units& asked, const KeyValue& record) {
    std::vector<Units> names;
    if (!asked.empty()) names.push_back(asked);
    HolderRecord parsed;
    if (ParseRecord(record.value, &parsed) && !parsed.lockName.empty() && parsed.lockName != asked) {
        names.push_back(parsed.lockName);
    }
    return names;
}

// The day marks: <prefix>forget/<day since 1970, ten digits>, each holding
// the second it was made at, at the revision of its making.
std::string MarkFolder(const KeySpace& keys) { return keys.prefix + "forget/"; }

bool MarkToday(EtcdClient& client, const KeySpace& keys, std::int64_t now) {
    char day[24];
    std::snprintf(day, sizeof day, "%010lld", static_cast<long long>(now / (24 * 60 * 60)));
    const std::string key = MarkFolder(keys) + day;
    Txn txn;
    txn.If(Compare::CreatedAt(key, 0));
    txn.Then(Operation::Put(key, std::to_string(now)));
    Json answer;
    return Ask(client, "/v3/kv/txn", txn.ToJson(), &answer) == CallResult::Ok && TxnResult(answer).is_ok();
}

std::atomic<bool> lockLost{false};

void OnLocksLost() {
    lockLost.store(true, std::memory_order_release);
    LockLost();
}

}  // namespace

bool IsClusterOption(const Text& word) { return word == FromUtf8("--cluster") || StartsWithAscii(word, "--cluster="); }

int WithClusterOption(const std::vector<Text>& arguments, int (*main)(const std::vector<Text>&)) {
    Text urls;
    std::size_t rest = 1;
    if (arguments[0] == FromUtf8("--cluster")) {
        if (arguments.size() < 2) {
            Write(stderr, "varno: --cluster needs the members' URLs\nTry 'varno --help'.\n");
            return kExitUsage;
        }
        urls = arguments[1];
        rest = 2;
    } else {
        urls = arguments[0].substr(10);
    }
    EtcdClient check;
    if (!check.Configure(ToUtf8(urls))) {
        Write(stderr, "varno: --cluster: " + check.Refusal() + "\nTry 'varno --help'.\n");
        return kExitUsage;
    }
    SetEnvironment("VARNO_CLUSTER", ToUtf8(urls));
    return main(std::vector<Text>(arguments.begin() + static_cast<std::ptrdiff_t>(rest), arguments.end()));
}

bool ClusterMode() { return !Setting("VARNO_CLUSTER").empty(); }

std::string ClusterFailure() {
    const std::string library = FailureReason();
    return library.empty() ? ToolFailure().reason : library;
}

std::string WhyNoClusterAnswer(const Text& name) {
    const Failure& failure = ToolFailure();
    if (failure.silence || failure.reason.empty()) return "the cluster does not answer";
    return "cannot look at " + Shown(name) + ": " + failure.reason;
}

void LookAgain() { lookDone = false; }

bool ClusterAnswers(const Text& name) { return Look(name).answered; }

Text ClusterRecordedHolder(const Text& name) {
    const Looked& looked = Look(name);
    if (!looked.recorded) return Text();
    // Held by a key the record does not name (a client outside VARNO): the
    // record's owner is someone who held it before.
    if (looked.held && looked.record.lockKey != looked.holderKey) return Text();
    return looked.record.owner;
}

std::optional<platform::MutexState> InspectClusterLock(const Text& name) {
    const Looked& looked = Look(name);
    if (!looked.answered) return std::nullopt;
    if (looked.held) return platform::MutexState::Held;
    // A holder that ended without Unlock left its record saying so; the
    // record speaks only for the exact name it was written for.
    if (looked.recorded && looked.record.state != HolderState::Released && looked.record.lockName == name) {
        return platform::MutexState::Abandoned;
    }
    return platform::MutexState::Free;
}

bool ListClusterRecords(std::vector<std::pair<Text, Text>>& records) {
    EtcdClient client;
    if (!Connect(client)) return false;
    const std::string folder = KeySpaceOfEnvironment().RecordFolder();
    Json answer;
    if (Ask(client, "/v3/kv/range", Range{folder, FolderEnd(folder)}.ToJson(), &answer) != CallResult::Ok) return false;
    for (const KeyValue& kv : RangeResult(answer).kvs) {
        HolderRecord record;
        if (ParseRecord(kv.value, &record)) records.emplace_back(record.lockName, record.owner);
    }
    return true;
}

std::optional<ClusterLockKeys> ClusterKeysOf(const Text& name) {
    const Looked& looked = Look(name);
    if (!looked.answered) return std::nullopt;
    ClusterLockKeys keys{KeySpaceOfEnvironment().LockFolder(name.data(), name.size()), std::nullopt};
    if (looked.held) keys.fencingToken = looked.holderRevision;
    return keys;
}

bool ExportFencingToken(const Text& name) {
    const std::int64_t token = lock::ClusterFencingToken(name);
    if (token == 0) return false;
    SetEnvironment("VARNO_FENCING_TOKEN", std::to_string(token));
    return true;
}

ClusterForgotten ForgetClusterRecord(const Text& name) {
    EtcdClient client;
    if (!Connect(client)) return ClusterForgotten::Failed;
    const KeySpace keys = KeySpaceOfEnvironment();
    // A record that changes under each attempt is being written by holder
    // after holder: left to the next run.
    for (int attempt = 0; attempt < 4; ++attempt) {
        LockLook look;
        if (LookAtLock(client, keys, name, OneWait(), &look) != CallResult::Ok) {
            KeepFailure(client);
            return ClusterForgotten::Failed;
        }
        if (look.holder) return ClusterForgotten::Held;
        if (!look.record) return ClusterForgotten::Yes;
        switch (RemoveGuarded(client, keys, look.record->key, look.record->modRevision,
                              GuardingNames(name, *look.record))) {
            case Guarded::Removed:
                return ClusterForgotten::Yes;
            case Guarded::Held:
                return ClusterForgotten::Held;
            case Guarded::Failed:
                return ClusterForgotten::Failed;
            case Guarded::Changed:
                break;
        }
    }
    return ClusterForgotten::Failed;
}

bool ForgetFreeClusterRecords(std::int64_t olderThanDays, ClusterForgetCounts& counts) {
    EtcdClient client;
    if (!Connect(client)) return false;
    const KeySpace keys = KeySpaceOfEnvironment();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!MarkToday(client, keys, now)) return false;
    const std::string folder = keys.RecordFolder();
    const std::string marks = MarkFolder(keys);
    Txn txn;
    const Reply recordsRead = txn.Then(Operation::Read(Range{folder, FolderEnd(folder)}));
    const Reply marksRead = txn.Then(Operation::Read(Range{marks, FolderEnd(marks)}));
    Json answer;
    if (Ask(client, "/v3/kv/txn", txn.ToJson(), &answer) != CallResult::Ok) return false;
    const TxnResult listed(answer);
    const Response* records = listed.response(recordsRead);
    const Response* made = listed.response(marksRead);
    if (!listed.is_ok() || records == nullptr || made == nullptr) return false;
    // Records changed before this revision are old enough: with no days,
    // every one listed; else those changed before the newest mark made at
    // least that long ago, and none while there is no such mark.
    std::int64_t before = listed.revision() + 1;
    if (olderThanDays > 0) {
        before = 0;
        std::int64_t markedAt = 0;
        for (const KeyValue& mark : made->kvs) {
            char* end = nullptr;
            const long long second = std::strtoll(mark.value.c_str(), &end, 10);
            if (end == mark.value.c_str() || *end != 0 || second > now - olderThanDays * 24 * 60 * 60) continue;
            if (second >= markedAt) {
                markedAt = second;
                before = mark.createRevision;
            }
        }
    }
    for (const KeyValue& record : records->kvs) {
        // Not a record of VARNO's (its lock's name unknown), or changed
        // since: not this run's.
        const std::vector<Units> names = GuardingNames(Units(), record);
        if (names.empty() || record.modRevision >= before) continue;
        switch (RemoveGuarded(client, keys, record.key, record.modRevision, names)) {
            case Guarded::Removed:
                ++counts.forgotten;
                break;
            case Guarded::Held:
                ++counts.held;
                break;
            case Guarded::Failed:
                ++counts.failed;
                break;
            case Guarded::Changed:
                break;
        }
    }
    return true;
}

void EndCommandIfLockLost() { WhenLocksLost(&OnLocksLost); }

bool ClusterLockLost() { return lockLost.load(std::memory_order_acquire); }

}  // namespace varno::tool
