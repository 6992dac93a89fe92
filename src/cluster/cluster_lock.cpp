// The cluster backend. Each process has one lease, granted at its first
// Take and kept alive by a thread of the library at a third of its time to
// live; every lock key carries it, so a dead process's keys go when the
// lease expires. Per lock name, each contending process puts
// <prefix>lock/<name>/<lease>; the key created first is the holder, and each
// waiter watches for the deletion of the key created just before its own.
// The holder record <prefix>holder/<folded name> is written in the
// transaction that makes the holder, so no reader sees a holder without its
// name. Which of the process's threads holds a name is HeldNames' (src/lock):
// here a name is the whole process's.
//
// Divisions: the requests' ranges; the process's cluster state; the lease
// and its keep-alive; taking and recording; giving up; reading and
// unlocking what the process does not hold; the entry points.
#include "cluster/cluster_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "cluster/auth.h"
#include "cluster/etcd.h"
#include "cluster/process.h"
#include "cluster/record.h"
#include "cluster/settings.h"
#include "common/per_process.h"

namespace varno::cluster {
namespace {

// A waiter that gave up still takes its key out and reads the holder; the
// watch ends this much before the call's deadline so that fits.
constexpr auto kTidyMargin = std::chrono::milliseconds(60);
// ...and may overrun it by this much when the cluster is slow to answer.
constexpr auto kTidyGrace = std::chrono::milliseconds(300);
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// A renewal that failed is tried again this soon, not a third of the TTL
// later: a leader change takes about one election, and waiting out two
// periods on it would cost the lease.
constexpr auto kRenewalRetry = std::chrono::milliseconds(100);

// 0: not looked up yet; 1: local mode; 2: cluster mode.
std::atomic<int> selection{0};
std::atomic<void (*)()> whenLost{nullptr};

// --- The requests' ranges ---------------------------------------------------------

// The key created just after revision under folder, with its value: the
// next in line after the key created at revision.
Range NextKey(const std::string& folder, std::int64_t revision) {
    Range next{folder, FolderEnd(folder)};
    next.order = Range::Order::Ascend;
    next.minCreateRevision = revision + 1;
    next.limit = 1;
    // A stale answer is safe: the hand-over is guarded by the next key's
    // create revision, and a key that joined since is one whose waiter
    // records itself.
    next.serializable = true;
    return next;
}

// The key created just before revision under folder: the one to wait for.
Range PreviousKey(const std::string& folder, std::int64_t revision) {
    Range previous{folder, FolderEnd(folder)};
    previous.order = Range::Order::Descend;
    previous.maxCreateRevision = revision - 1;
    previous.limit = 1;
    previous.keysOnly = true;
    return previous;
}

std::string Hex(std::int64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = 15; i >= 0; --i, bits >>= 4) text[std::size_t(i)] = kDigits[bits & 15];
    return text;
}

// --- The process's cluster state --------------------------------------------------

class Cluster {
public:
    Cluster();
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool usable() const { return usable_; }
    std::string failure() const { return usable_ ? client_.Failure() : "VARNO_CLUSTER names no member URL"; }

    lock::Took Take(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder);
    Recorded RecordAgain(Hold& hold, const Units& owner, Deadline deadline);
    bool IsLost(const Hold& hold);
    // Deletes the hold's key and writes the record's last state; false when
    // the key was gone already or the cluster did not answer (an orphan
    // then).
    bool GiveUp(const Hold& hold, HolderState state, Deadline deadline);
    void Forget(const Units& name);
    Units RecordedHolder(const Units& name, Deadline deadline);
    lock::Gave UnlockNotHeld(const Units& name, Deadline deadline);
    // At the end of the process, once its other threads are gone: gives the
    // lease back over a connection of its own, touching no mutex a thread
    // may have died holding.
    void RevokeAtExit();

private:
    // Puts the process's key under name; Take keeps the name in use meanwhile.
    lock::Took PutKey(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder);
    void Orphan(const Units& name, const std::string& key);
    std::int64_t EnsureLease(Deadline deadline);
    // Revokes the lease this process gave up as lost, which the cluster may
    // still keep (a new leader renews every lease once); false when the
    // cluster did not answer.
    bool RevokeLostLease(Deadline deadline);
    void KeepAlive();
    // The cluster said it knows the lease no longer.
    void LeaseGone(std::int64_t lease);
    void LeaseLost(std::int64_t lease);
    void TidyOrphans();

    bool usable_ = false;
    std::string urls_;
    std::atomic<bool> holding_{false};
    EtcdClient client_;
    KeySpace keys_;
    long ttlSeconds_ = kDefaultTtlSeconds;

    std::mutex keysMutex_;  // guards inUse_ and orphans_
    // The names whose key this process is putting or holds, with the lease
    // the key carries (0 while it is being put).
    std::map<Units, std::int64_t> inUse_;
    // Keys a call may have left behind when the cluster stopped answering
    // mid-call; the keep-alive thread deletes them once it can.
    std::list<std::pair<Units, std::string>> orphans_;

    std::mutex leaseMutex_;  // guards what follows
    std::condition_variable stopping_;
    bool stop_ = false;
    // Written under the mutex; read without it where a hold is checked, so
    // that the check never waits for a grant in flight.
    std::atomic<std::int64_t> lease_{0};
    // A lease given up as lost and not yet revoked: its keys, if the cluster
    // kept them, would have this process wait for itself.
    std::int64_t lostLease_ = 0;
    Deadline lastRenewed_{};
    std::thread keeper_;
};

constinit PerProcess<Cluster> instances;

Cluster* Current() { return instances.Find(CurrentProcess()); }

Cluster& Instance() { return instances.Get(CurrentProcess()); }

// Ends the process's state when the library unloads or the process exits.
struct InstanceEnd {
    constexpr InstanceEnd() noexcept = default;
    ~InstanceEnd() { instances.End(CurrentProcess()); }
};
constinit InstanceEnd instanceEnd;

Cluster::Cluster() {
    urls_ = Setting("VARNO_CLUSTER");
    usable_ = !urls_.empty() && client_.Configure(urls_);
    keys_ = KeySpaceOfEnvironment();
    if (const std::string ttl = Setting("VARNO_CLUSTER_TTL"); !ttl.empty()) {
        // Refused by the tool; a library call keeps the default.
        if (const long seconds = ParseTtlSeconds(ttl); seconds != 0) ttlSeconds_ = seconds;
    }
}

Cluster::~Cluster() {
    {
        std::lock_guard<std::mutex> guard(leaseMutex_);
        stop_ = true;
    }
    stopping_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    // The locks still held go with the lease, at once rather than in a TTL;
    // a lease that holds nothing may simply run out.
    bool holding;
    {
        std::lock_guard<std::mutex> guard(keysMutex_);
        holding = !inUse_.empty() || !orphans_.empty();
    }
    if (lease_ != 0 && holding) {
        Json answer;
        client_.Call("/v3/lease/revoke", {{"ID", std::to_string(lease_.load())}}, Clock::now() + std::chrono::seconds(1),
                     &answer);
    }
}

// --- The lease and its keep-alive ---------------------------------------------------

std::int64_t Cluster::EnsureLease(Deadline deadline) {
    std::lock_guard<std::mutex> guard(leaseMutex_);
    if (lease_ != 0) return lease_.load();
    if (!RevokeLostLease(deadline)) return 0;
    Json answer;
    // The TTL runs from when the cluster granted it, which is after the
    // request left: counted from then, the lease ends here no later than
    // there.
    const Deadline asked = Clock::now();
    if (client_.Call("/v3/lease/grant", {{"TTL", std::to_string(ttlSeconds_)}}, deadline, &answer) != CallResult::Ok) {
        return 0;
    }
    lease_ = Number(answer, "ID");
    lastRenewed_ = asked;
    if (lease_ != 0 && !keeper_.joinable()) {
#if defined(_WIN32)
        // The keep-alive thread runs the library's code until the process
        // ends, and the loader lock forbids waiting for it to stop when the
        // library unloads: from here on the library stays mapped, as the
        // locks it holds do.
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&selection), &self);
#endif
        keeper_ = std::thread([this] { KeepAlive(); });
    }
    return lease_.load();
}

bool Cluster::RevokeLostLease(Deadline deadline) {
    if (lostLease_ == 0) return true;
    Json answer;
    // Refused: the lease is gone already (it ran out, or a revocation
    // whose answer was lost).
    if (client_.Call("/v3/lease/revoke", {{"ID", std::to_string(lostLease_)}}, deadline, &answer) ==
        CallResult::Unreachable) {
        return false;
    }
    lostLease_ = 0;
    return true;
}

void Cluster::KeepAlive() {
    const auto period = std::chrono::milliseconds(ttlSeconds_ * 1000 / 3);
    std::unique_lock<std::mutex> guard(leaseMutex_);
    bool renewed = true;
    while (!stop_) {
        stopping_.wait_for(guard, renewed ? period : std::min<Clock::duration>(period, kRenewalRetry),
                           [this] { return stop_; });
        if (stop_) break;
        // Under the mutex, so that no grant overtakes it; the next Lock
        // would wait for as long.
        renewed = lease_ != 0 || RevokeLostLease(Clock::now() + kRenewalRetry * 5);
        const std::int64_t lease = lease_;
        if (lease != 0) {
            guard.unlock();
            Json answer;
            const Deadline asked = Clock::now();  // as for the grant
            const CallResult result =
                client_.Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, asked + period, &answer);
            const Json* renewal = Member(answer, "result");
            const bool expired = result == CallResult::Ok && (renewal == nullptr || Number(*renewal, "TTL") <= 0);
            guard.lock();
            if (result == CallResult::Ok && !expired) {
                lastRenewed_ = asked;
            } else if (expired || Clock::now() - lastRenewed_ > std::chrono::seconds(ttlSeconds_)) {
                // The cluster may have let the keys go: none of them is ours
                // any longer, and the next Lock starts a lease anew once
                // this one is revoked.
                // A Lock may have found it gone first, and said so.
                if (lease_ == lease) {
                    lease_ = 0;
                    if (!expired) lostLease_ = lease;
                    guard.unlock();
                    LeaseLost(lease);
                    guard.lock();
                }
                renewed = false;  // the revocation next
            } else {
                renewed = false;
            }
        }
        guard.unlock();
        TidyOrphans();
        guard.lock();
    }
}

void Cluster::RevokeAtExit() {
    const std::int64_t lease = lease_;
    if (lease == 0 || !holding_.load(std::memory_order_relaxed)) return;
    EtcdClient own;
    if (!own.Configure(urls_)) return;
    Json answer;
    own.Call("/v3/lease/revoke", {{"ID", std::to_string(lease)}}, Clock::now() + std::chrono::seconds(1), &answer);
    own.Disconnect();
}

void Cluster::LeaseGone(std::int64_t lease) {
    {
        std::lock_guard<std::mutex> guard(leaseMutex_);
        if (lease_ != lease) return;  // another call found it gone first
        lease_ = 0;
    }
    LeaseLost(lease);
}

void Cluster::LeaseLost(std::int64_t lease) {
    bool heldAny = false;
    {
        std::lock_guard<std::mutex> guard(keysMutex_);
        for (const auto& [name, keyLease] : inUse_) heldAny = heldAny || keyLease == lease;
    }
    // Outside the mutexes: the function may call back into the library.
    if (void (*lost)() = whenLost.load(std::memory_order_acquire); heldAny && lost != nullptr) lost();
}

bool Cluster::IsLost(const Hold& hold) {
    return hold.lease != lease_.load();
}

void Cluster::Orphan(const Units& name, const std::string& key) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    orphans_.emplace_back(name, key);
}

void Cluster::TidyOrphans() {
    std::lock_guard<std::mutex> guard(keysMutex_);
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        // A name this process is taking or holds may be using the key again.
        if (inUse_.count(it->first) != 0) {
            ++it;
            continue;
        }
        Json answer;
        if (client_.Call("/v3/kv/deleterange", {{"key", Base64(it->second)}},
                         Clock::now() + std::chrono::milliseconds(500), &answer) != CallResult::Ok) {
            return;
        }
        it = orphans_.erase(it);
    }
}

// --- Taking and recording -------------------------------------------------------------

lock::Took Cluster::Take(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder) {
    holding_.store(true, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(keysMutex_);
        inUse_[name] = 0;
    }
    const lock::Took took = PutKey(name, owner, deadlines, hold, holder);
    std::lock_guard<std::mutex> guard(keysMutex_);
    if (took == lock::Took::Taken) {
        hold->name = name;
        hold->owner = owner;
        inUse_[name] = hold->lease;
    } else {
        inUse_.erase(name);
    }
    return took;
}

lock::Took Cluster::PutKey(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* got,
                           Units* holder) {
    const Deadline deadline = deadlines.holder;
    const Deadline callsUntil = deadlines.calls;
    const std::string folder = keys_.LockFolder(name.data(), name.size());
    const std::string end = FolderEnd(folder);
    const std::string recordKey = keys_.RecordKey(name.data(), name.size());
    std::string record;
    Reply joined;
    Json answer;
    for (bool again = true;; again = false) {
        got->lease = EnsureLease(callsUntil);
        if (got->lease == 0) return lock::Took::Failed;
        got->key = folder + Hex(got->lease);
        record = FormatRecord({HolderState::Held, got->key, name, owner});

        // No key under the name: the lock is free, and one round trip takes
        // it and records the holder. Otherwise the same trip joins the
        // queue. The key carries the record that names it, for the holder
        // before it to write when it hands the lock over.
        Txn takeOrJoin;
        takeOrJoin.If(Compare::CreatedAt(folder, 0, end));
        takeOrJoin.Then(Operation::Put(got->key, record, got->lease));
        takeOrJoin.Then(Operation::Put(recordKey, record));
        takeOrJoin.Else(Operation::Put(got->key, record, got->lease));
        joined = takeOrJoin.Else(Operation::Read(got->key));
        const CallResult result = client_.Call("/v3/kv/txn", takeOrJoin.ToJson(), callsUntil, &answer);
        if (result == CallResult::Ok) break;
        // The cluster let the lease go (it ran out there while renewals
        // still seemed to reach it): it is lost, as when a renewal finds it
        // gone, and the call goes on under a new one. Nothing was written.
        if (result == CallResult::Refused && again && RefusesLease(answer)) {
            LeaseGone(got->lease);
            continue;
        }
        Orphan(name, got->key);
        return lock::Took::Failed;
    }
    const TxnResult taken(answer);
    if (taken.succeeded()) {
        got->revision = taken.revision();
        return lock::Took::Taken;
    }
    const KeyValue* mine = taken.first(joined);
    got->revision = mine == nullptr ? 0 : mine->createRevision;
    if (got->revision == 0) return lock::Took::Failed;

    // First in line (every key under the name, ours among them, is as new
    // as ours or newer) with the record naming us: the holder before us
    // handed the lock over in its own commit, and this read, which writes
    // nothing, is all it takes. Otherwise the same read finds the key just
    // before ours, whose deletion to wait for.
    Txn namesUs;
    namesUs.If(Compare::CreatedAt(got->key, got->revision))
        .If(Compare::CreatedAfter(folder, end, got->revision - 1))
        .If(Compare::ValueIs(recordKey, record));
    const Reply predecessor = namesUs.Else(Operation::Read(PreviousKey(folder, got->revision)));
    const Reply ours = namesUs.Else(Operation::Read(got->key));
    // First in line with the record naming another (a holder whose lease
    // ran out, a waiter before us that gave up): record us, guarded as
    // before. Its failure branch answers as namesUs's does.
    Txn recordUs;
    recordUs.If(Compare::CreatedAt(got->key, got->revision)).If(Compare::CreatedAfter(folder, end, got->revision - 1));
    recordUs.Then(Operation::Put(recordKey, record));
    recordUs.Else(Operation::Read(PreviousKey(folder, got->revision)));
    recordUs.Else(Operation::Read(got->key));
    const Json namesUsRequest = namesUs.ToJson();
    const Json recordUsRequest = recordUs.ToJson();
    const Deadline watchUntil = deadline - kTidyMargin;
    bool firstInLine = false;
    while (Clock::now() < watchUntil) {
        Json answered;
        if (client_.Call("/v3/kv/txn", firstInLine ? recordUsRequest : namesUsRequest, callsUntil, &answered) !=
            CallResult::Ok) {
            Orphan(name, got->key);
            return lock::Took::Failed;
        }
        const TxnResult found(answered);
        if (found.succeeded()) {
            return lock::Took::Taken;
        }
        // Our key gone (the lease ran out): nothing taken, nothing to wait for.
        if (found.first(ours) == nullptr) return lock::Took::Failed;
        const KeyValue* before = found.first(predecessor);
        firstInLine = before == nullptr;
        if (firstInLine) continue;
        // The commit that deletes the key before ours and marks ours is a
        // hand-over to us: we hold, and the record names us already.
        bool handedOver = false;
        const WatchResult watched = client_.AwaitDeleteWithPut(folder, end, before->key, got->key, found.revision() + 1,
                                                               watchUntil, &handedOver);
        if (watched == WatchResult::Deleted && handedOver) {
            return lock::Took::Taken;
        }
        if (watched == WatchResult::TimedOut) break;
        if (watched == WatchResult::Failed) std::this_thread::sleep_for(kRetryPause);
    }

    // Out of time: leave the queue, then say who holds the lock.
    const Deadline tidyUntil = (deadline > Clock::now() ? deadline : Clock::now()) + kTidyGrace;
    Txn leave;
    leave.If(Compare::CreatedAt(got->key, got->revision));
    leave.Then(Operation::Delete(got->key));
    Json left;
    if (client_.Call("/v3/kv/txn", leave.ToJson(), tidyUntil, &left) != CallResult::Ok) Orphan(name, got->key);
    // The read has a grace of its own: a slow leave must not cost the
    // contender the holder's name.
    *holder = RecordedHolder(name, std::max(tidyUntil, Clock::now() + kTidyGrace));
    return lock::Took::HeldElsewhere;
}

Recorded Cluster::RecordAgain(Hold& hold, const Units& owner, Deadline deadline) {
    const HolderRecord record{HolderState::Held, hold.key, hold.name, owner};
    Txn stillOurs;
    stillOurs.If(Compare::CreatedAt(hold.key, hold.revision));
    stillOurs.Then(Operation::Put(keys_.RecordKey(hold.name.data(), hold.name.size()), FormatRecord(record)));
    Json answer;
    if (client_.Call("/v3/kv/txn", stillOurs.ToJson(), deadline, &answer) != CallResult::Ok) return Recorded::Failed;
    if (!TxnResult(answer).succeeded()) return Recorded::Lost;
    hold.owner = owner;
    return Recorded::Recorded;
}

// --- Giving up ----------------------------------------------------------------------

bool Cluster::GiveUp(const Hold& held, HolderState state, Deadline deadline) {
    const HolderRecord record{state, held.key, held.name, held.owner};
    const std::string recordKey = keys_.RecordKey(held.name.data(), held.name.size());
    const std::string value = FormatRecord(record);
    const std::string folder = keys_.LockFolder(held.name.data(), held.name.size());
    // The next in line, whose key carries the record that names it: our
    // commit deletes our key and writes that record, so the waiter holds
    // with no commit of its own. When the next key is gone by then (or
    // none is found, or it is not VARNO's), the record says how we ended.
    Json next;
    std::string nextKey, nextValue;
    std::int64_t nextRevision = 0;
    if (client_.Call("/v3/kv/range", NextKey(folder, held.revision).ToJson(), deadline, &next) == CallResult::Ok) {
        HolderRecord successor;
        const RangeResult found(next);
        if (const KeyValue* kv = found.first();
            kv != nullptr && ParseRecord(kv->value, &successor) && successor.lockKey == kv->key) {
            nextKey = successor.lockKey;
            nextValue = kv->value;
            nextRevision = kv->createRevision;
        }
    }
    const Operation recordEnd = Operation::Put(recordKey, value);
    Txn giveUp;
    giveUp.If(Compare::CreatedAt(held.key, held.revision));
    giveUp.Then(Operation::Delete(held.key));
    if (nextRevision == 0) {
        giveUp.Then(recordEnd);
    } else {
        Txn handOver;
        handOver.If(Compare::CreatedAt(nextKey, nextRevision));
        handOver.Then(Operation::Put(recordKey, nextValue));
        handOver.Then(Operation::Touch(nextKey));
        handOver.Else(recordEnd);
        giveUp.Then(Operation::Nested(handOver));
    }
    const Reply recorded = giveUp.Else(Operation::Read(recordKey));
    Json answer;
    const CallResult result = client_.Call("/v3/kv/txn", giveUp.ToJson(), deadline, &answer);
    if (result != CallResult::Ok) {
        Orphan(held.name, held.key);
        return false;
    }
    // A member that died after applying our first attempt makes the client
    // send it again, and the key is gone by then: the record says whether
    // that was our doing (ours, or the one we handed over).
    const TxnResult gone(answer);
    const KeyValue* kv = gone.succeeded() ? nullptr : gone.first(recorded);
    return gone.succeeded() || (kv != nullptr && (kv->value == value || (nextRevision != 0 && kv->value == nextValue)));
}

void Cluster::Forget(const Units& name) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    inUse_.erase(name);
}

// --- Reading and unlocking what the process does not hold ---------------------------

Units Cluster::RecordedHolder(const Units& name, Deadline deadline) {
    LockLook look;
    if (LookAtLock(client_, keys_, name, deadline, &look) != CallResult::Ok) return {};
    // A holder outside VARNO (etcd's own lock recipe on the same folder)
    // writes no record: the one there is an earlier holder's, and names
    // no one who holds now.
    HolderRecord record;
    if (look.holder && look.record && ParseRecord(look.record->value, &record) && record.lockKey == look.holder->key) {
        return record.owner;
    }
    return {};
}

lock::Gave Cluster::UnlockNotHeld(const Units& name, Deadline deadline) {
    const std::string folder = keys_.LockFolder(name.data(), name.size());
    const std::string recordKey = keys_.RecordKey(name.data(), name.size());
    for (;;) {
        LockLook look;
        if (LookAtLock(client_, keys_, name, deadline, &look) != CallResult::Ok) return lock::Gave::Failed;
        if (look.holder) {
            // Held in another process: as long as it is, within the wait.
            const WatchResult watched = client_.AwaitDelete(look.holder->key, look.revision + 1, deadline);
            if (watched == WatchResult::TimedOut) return lock::Gave::StillHeld;
            if (watched == WatchResult::Failed) std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        HolderRecord record;
        if (!look.record || !ParseRecord(look.record->value, &record) || record.state == HolderState::Released ||
            record.lockName != name) {
            return lock::Gave::NothingHeld;
        }
        // Its holder ended without Unlock. Saying so once frees it, as the
        // wait on an abandoned mutex does.
        record.state = HolderState::Released;
        Txn release;
        release.If(Compare::ModifiedAt(recordKey, look.record->modRevision))
            .If(Compare::CreatedAt(folder, 0, FolderEnd(folder)));
        release.Then(Operation::Put(recordKey, FormatRecord(record)));
        Json written;
        if (client_.Call("/v3/kv/txn", release.ToJson(), deadline, &written) != CallResult::Ok) {
            return lock::Gave::Failed;
        }
        if (TxnResult(written).succeeded()) return lock::Gave::Abandoned;
    }
}

}  // namespace

// --- The entry points -----------------------------------------------------------------

bool Selected() noexcept {
    int state = selection.load(std::memory_order_acquire);
    if (state == 0) {
        state = Setting("VARNO_CLUSTER").empty() ? 1 : 2;
        selection.store(state, std::memory_order_release);
    }
    return state == 2;
}

bool Usable() { return Instance().usable(); }

lock::Took Take(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder) {
    return Instance().Take(name, owner, deadlines, hold, holder);
}

// A hold exists only in the process whose cluster state made it: once that
// state is gone (the process is ending), there is nothing left to give up.
Recorded RecordAgain(Hold& hold, const Units& owner, Deadline deadline) {
    Cluster* current = Current();
    return current == nullptr ? Recorded::Lost : current->RecordAgain(hold, owner, deadline);
}

bool IsLost(const Hold& hold) {
    Cluster* current = Current();
    return current == nullptr || current->IsLost(hold);
}

bool GiveUp(const Hold& hold, Ending ending, Deadline deadline) {
    Cluster* current = Current();
    if (current == nullptr) return false;
    const bool hadKey =
        current->GiveUp(hold, ending == Ending::Released ? HolderState::Released : HolderState::Abandoned, deadline);
    current->Forget(hold.name);
    return hadKey;
}

void Forget(const Hold& hold) {
    if (Cluster* current = Current()) current->Forget(hold.name);
}

Units ReadHolder(const Units& name, Deadline waitedUntil) {
    return Instance().RecordedHolder(name, waitedUntil + kTidyGrace);
}

lock::Gave UnlockNotHeld(const Units& name, Deadline deadline) { return Instance().UnlockNotHeld(name, deadline); }

void WhenLocksLost(void (*lost)()) noexcept { whenLost.store(lost, std::memory_order_release); }

void ProcessEnding() noexcept {
    // The object stays: its thread object names a thread that is gone, and
    // its mutexes may be held by threads that are gone too.
    if (Cluster* current = instances.Leave(CurrentProcess())) current->RevokeAtExit();
}

std::string FailureReason() {
    const Cluster* current = Current();
    return current == nullptr ? std::string() : current->failure();
}

}  // namespace varno::cluster
