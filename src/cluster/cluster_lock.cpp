// Cluster mode. Each process has one lease, granted at its first Lock and
// kept alive by a thread of the library at a third of its time to live; every
// lock key carries it, so a dead process's keys go when the lease expires.
// Per lock name, each contending process puts <prefix>lock/<name>/<lease>;
// the key created first is the holder, and each waiter watches for the
// deletion of the key created just before its own. The holder record
// <prefix>holder/<folded name> is written in the transaction that makes the
// holder, so no reader sees a holder without its name.
// Within the process a table (name -> owning thread, depth, key) keeps
// ownership by thread and recursion; other threads wait on it, within the
// same two seconds, and never reach the cluster for a name their process
// holds.
#include "cluster/cluster_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "cluster/etcd.h"
#include "cluster/names.h"
#include "cluster/process.h"
#include "cluster/record.h"
#include "cluster/settings.h"

namespace varno::cluster {
namespace {

constexpr auto kWait = std::chrono::milliseconds(2000);
// A waiter that gave up still takes its key out and reads the holder; the
// watch ends this much before the call's two seconds so that fits.
constexpr auto kTidyMargin = std::chrono::milliseconds(60);
// ...and may overrun them by this much when the cluster is slow to answer.
constexpr auto kTidyGrace = std::chrono::milliseconds(300);
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// The deadline of a wait without end: far enough never to come, near enough
// that adding the graces to it cannot overflow the clock.
constexpr auto kForever = std::chrono::hours(24 * 365 * 50);
// Waits on the table are taken in slices no longer than this, which any
// platform's condition variable can count.
constexpr auto kTableWaitSlice = std::chrono::hours(1);
constexpr std::size_t kMaxHeld = 64;
constexpr long kDefaultTtlSeconds = 10;

// 0: not looked up yet; 1: local mode; 2: cluster mode.
std::atomic<int> selection{0};
std::atomic<void (*)()> whenLost{nullptr};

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

void CopyOut(const Units& text, Utf16 (&named)[kNameBufferUnits]) {
    std::size_t length = text.size() < MaxHolderNameUnits ? text.size() : MaxHolderNameUnits;
    // A cut never splits a surrogate pair.
    if (length == MaxHolderNameUnits && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
    for (std::size_t i = 0; i < length; ++i) named[i] = text[i];
    named[length] = 0;
}

struct HeldName {
    Units name;
    std::thread::id owner;
    bool acquired = false;  // false while its owner is still acquiring it
    bool lost = false;      // its lease expired: the cluster gave it away
    int depth = 0;
    std::string key;
    std::int64_t revision = 0;  // the key's create revision
    std::int64_t lease = 0;
    Units ownerName;  // as recorded
};

struct Taken {
    bool taken = false;
    std::uint32_t code = ErrorCreateFailed;
    std::string key;
    std::int64_t revision = 0;
    std::int64_t lease = 0;
};

class Cluster {
public:
    Cluster();
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    std::uint64_t process() const { return process_; }
    std::string failure() const { return usable_ ? client_.Failure() : "VARNO_CLUSTER names no member URL"; }
    std::uint32_t Lock(const Units& name, const Units& owner, Utf16 (&named)[kNameBufferUnits], std::uint32_t waitMs);
    std::uint32_t Unlock(const Units& name);
    std::int64_t HeldRevision(const Units& name);
    void AbandonLocksOf(std::thread::id thread);
    // At the end of the process, once its other threads are gone: gives the
    // lease back over a connection of its own, touching no mutex a thread
    // may have died holding.
    void RevokeAtExit();

private:
    using Table = std::list<HeldName>;

    Table::iterator Find(const Units& name) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->name == name) return it;
        }
        return held_.end();
    }

    std::uint32_t Relock(std::unique_lock<std::mutex>& table, Table::iterator entry, const Units& owner,
                         Utf16 (&named)[kNameBufferUnits]);
    Taken Acquire(const Units& name, const Units& owner, Deadline deadline, Utf16 (&named)[kNameBufferUnits]);
    std::uint32_t UnlockNotHeld(const Units& name, Deadline deadline);
    void ReadHolder(const Units& name, Deadline deadline, Utf16 (&named)[kNameBufferUnits]);
    // Deletes key and writes the record's last state; false when the key
    // was gone already (Ok) or the cluster did not answer (an orphan then).
    CallResult GiveUp(const HeldName& held, HolderState state, Deadline deadline, bool* hadKey);
    void Orphan(const Units& name, const std::string& key);

    std::int64_t EnsureLease(Deadline deadline);
    void KeepAlive();
    void LeaseLost(std::int64_t lease);
    void TidyOrphans();

    const std::uint64_t process_ = CurrentProcess();
    bool usable_ = false;
    std::string urls_;
    std::atomic<bool> holding_{false};
    EtcdClient client_;
    KeySpace keys_;
    long ttlSeconds_ = kDefaultTtlSeconds;

    std::mutex tableMutex_;  // guards held_ and orphans_
    std::condition_variable tableChanged_;
    Table held_;
    // Keys a call may have left behind when the cluster stopped answering
    // mid-call; the keep-alive thread deletes them once it can.
    std::list<std::pair<Units, std::string>> orphans_;

    std::mutex leaseMutex_;  // guards what follows
    std::condition_variable stopping_;
    bool stop_ = false;
    std::int64_t lease_ = 0;
    Deadline lastRenewed_{};
    std::thread keeper_;
};

// The process's cluster state, made at its first call. A child made by fork
// gets one of its own and leaves its parent's as it is: that names the
// parent's lease, locks and keep-alive thread, and its mutexes and
// condition variables may be in use by parent threads the child does not
// have, so the child neither uses nor destroys it.
constinit std::atomic<Cluster*> instance{nullptr};
// Made at first use: not every platform's mutex is constant-initialised.
std::mutex& InstanceMutex() {
    static std::mutex made;
    return made;
}

Cluster* Current() {
    Cluster* current = instance.load(std::memory_order_acquire);
    return current != nullptr && current->process() == CurrentProcess() ? current : nullptr;
}

// Ends the process's state when the library unloads or the process exits.
struct InstanceEnd {
    ~InstanceEnd() { delete Current(); }
};

Cluster& Instance() {
    if (Cluster* current = Current()) return *current;
    std::lock_guard<std::mutex> guard(InstanceMutex());
    static InstanceEnd end;
    Cluster* current = Current();
    if (current == nullptr) {
        current = new Cluster;
        instance.store(current, std::memory_order_release);
    }
    return *current;
}

// Marks the locks of a thread that ends holding them abandoned, as a
// mutex's would be.
struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() {
        if (Cluster* current = Current(); armed && current != nullptr) {
            current->AbandonLocksOf(std::this_thread::get_id());
        }
    }
};
thread_local ThreadEnd threadEnd;

Cluster::Cluster() {
    urls_ = Setting("VARNO_CLUSTER");
    usable_ = !urls_.empty() && client_.Configure(urls_);
    keys_ = KeySpaceOfEnvironment();
    if (const std::string ttl = Setting("VARNO_CLUSTER_TTL"); !ttl.empty()) {
        const long seconds = std::strtol(ttl.c_str(), nullptr, 10);
        if (seconds >= 1 && seconds <= 3600) ttlSeconds_ = seconds;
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
        std::lock_guard<std::mutex> guard(tableMutex_);
        holding = !held_.empty() || !orphans_.empty();
    }
    if (lease_ != 0 && holding) {
        Json answer;
        client_.Call("/v3/lease/revoke", {{"ID", std::to_string(lease_)}}, Clock::now() + std::chrono::seconds(1),
                     &answer);
    }
}

std::int64_t Cluster::EnsureLease(Deadline deadline) {
    std::lock_guard<std::mutex> guard(leaseMutex_);
    if (lease_ != 0) return lease_;
    Json answer;
    if (client_.Call("/v3/lease/grant", {{"TTL", std::to_string(ttlSeconds_)}}, deadline, &answer) != CallResult::Ok) {
        return 0;
    }
    lease_ = Number(answer, "ID");
    lastRenewed_ = Clock::now();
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
    return lease_;
}

void Cluster::KeepAlive() {
    const auto period = std::chrono::milliseconds(ttlSeconds_ * 1000 / 3);
    std::unique_lock<std::mutex> guard(leaseMutex_);
    while (!stop_) {
        stopping_.wait_for(guard, period, [this] { return stop_; });
        if (stop_) break;
        const std::int64_t lease = lease_;
        if (lease != 0) {
            guard.unlock();
            Json answer;
            const CallResult result =
                client_.Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, Clock::now() + period, &answer);
            const Json* renewal = Member(answer, "result");
            const bool expired = result == CallResult::Ok && (renewal == nullptr || Number(*renewal, "TTL") <= 0);
            guard.lock();
            if (result == CallResult::Ok && !expired) {
                lastRenewed_ = Clock::now();
            } else if (expired || Clock::now() - lastRenewed_ > std::chrono::seconds(ttlSeconds_)) {
                // The cluster may have let the keys go: none of them is ours
                // any longer, and the next Lock starts a lease anew.
                if (lease_ == lease) lease_ = 0;
                guard.unlock();
                LeaseLost(lease);
                guard.lock();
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

void Cluster::LeaseLost(std::int64_t lease) {
    bool heldAny = false;
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        for (HeldName& held : held_) {
            if (held.lease != lease) continue;
            held.lost = true;
            heldAny = heldAny || held.acquired;
        }
    }
    // Outside the table's mutex: the function may call back into the library.
    if (void (*lost)() = whenLost.load(std::memory_order_acquire); heldAny && lost != nullptr) lost();
}

std::int64_t Cluster::HeldRevision(const Units& name) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    const auto entry = Find(name);
    if (entry == held_.end() || entry->owner != std::this_thread::get_id() || !entry->acquired || entry->lost) return 0;
    return entry->revision;
}

void Cluster::Orphan(const Units& name, const std::string& key) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    orphans_.emplace_back(name, key);
}

void Cluster::TidyOrphans() {
    std::lock_guard<std::mutex> guard(tableMutex_);
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        // A name this process is taking or holds may be using the key again.
        if (Find(it->first) != held_.end()) {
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

void Cluster::ReadHolder(const Units& name, Deadline deadline, Utf16 (&named)[kNameBufferUnits]) {
    named[0] = 0;
    LockLook look;
    if (LookAtLock(client_, keys_, name, deadline, &look) != CallResult::Ok) return;
    // A holder outside VARNO (etcd's own lock recipe on the same folder)
    // writes no record: the one there is an earlier holder's, and names
    // no one who holds now.
    HolderRecord record;
    if (look.holder && look.record && ParseRecord(look.record->value, &record) && record.lockKey == look.holder->key) {
        CopyOut(record.owner, named);
    }
}

std::uint32_t Cluster::Lock(const Units& name, const Units& owner, Utf16 (&named)[kNameBufferUnits],
                            std::uint32_t waitMs) {
    const Deadline deadline =
        Clock::now() + (waitMs == VARNO_INFINITE ? Clock::duration(kForever) : std::chrono::milliseconds(waitMs));
    if (!usable_) return ErrorCreateFailed;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> table(tableMutex_);
    for (;;) {
        const auto entry = Find(name);
        if (entry == held_.end()) break;
        if (entry->owner == self && entry->acquired) {
            if (!entry->lost) return Relock(table, entry, owner, named);
            held_.erase(entry);  // gone with its lease: take it anew
            break;
        }
        if (Clock::now() >= deadline) {
            table.unlock();
            ReadHolder(name, deadline + kTidyGrace, named);
            return LockHeldElsewhere;
        }
        tableChanged_.wait_until(table, std::min(deadline, Clock::now() + kTableWaitSlice));
    }
    if (held_.size() >= kMaxHeld) return ErrorCreateFailed;
    holding_.store(true, std::memory_order_relaxed);
    const auto entry = held_.emplace(held_.end());
    entry->name = name;
    entry->owner = self;
    table.unlock();

    const Taken got = Acquire(name, owner, deadline, named);

    table.lock();
    if (got.taken) {
        entry->acquired = true;
        entry->depth = 1;
        entry->key = got.key;
        entry->revision = got.revision;
        entry->lease = got.lease;
        entry->ownerName = owner;
        threadEnd.armed = true;
    } else {
        held_.erase(entry);
    }
    tableChanged_.notify_all();
    return got.code;
}

std::uint32_t Cluster::Relock(std::unique_lock<std::mutex>& table, Table::iterator entry, const Units& owner,
                              Utf16 (&named)[kNameBufferUnits]) {
    const std::string key = entry->key;
    const std::int64_t revision = entry->revision;
    const HolderRecord record{HolderState::Held, key, entry->name, owner};
    table.unlock();
    // Only the owning thread removes its entry, so it outlives this call.
    Txn stillOurs;
    stillOurs.If(Compare::CreatedAt(key, revision));
    stillOurs.Then(
        Operation::Put(keys_.RecordKey(record.lockName.data(), record.lockName.size()), FormatRecord(record)));
    Json answer;
    const CallResult result = client_.Call("/v3/kv/txn", stillOurs.ToJson(), Clock::now() + kWait, &answer);
    table.lock();
    if (result != CallResult::Ok) return ErrorCreateFailed;
    if (!TxnResult(answer).succeeded()) {
        entry->lost = true;
        return ErrorCreateFailed;
    }
    ++entry->depth;
    entry->ownerName = owner;
    CopyOut(owner, named);
    return LockTaken;
}

Taken Cluster::Acquire(const Units& name, const Units& owner, Deadline deadline, Utf16 (&named)[kNameBufferUnits]) {
    // deadline bounds the wait for the holder; a shorter wait, down to none,
    // still gives the round trips that take or refuse the lock their time.
    const Deadline callsUntil = std::max(deadline, Clock::now() + kWait);
    Taken got;
    got.lease = EnsureLease(callsUntil);
    if (got.lease == 0) return got;
    const std::string folder = keys_.LockFolder(name.data(), name.size());
    const std::string end = FolderEnd(folder);
    got.key = folder + Hex(got.lease);
    const std::string recordKey = keys_.RecordKey(name.data(), name.size());
    const std::string record = FormatRecord({HolderState::Held, got.key, name, owner});

    // No key under the name: the lock is free, and one round trip takes it
    // and records the holder. Otherwise the same trip joins the queue. The
    // key carries the record that names it, for the holder before it to
    // write when it hands the lock over.
    Txn takeOrJoin;
    takeOrJoin.If(Compare::CreatedAt(folder, 0, end));
    takeOrJoin.Then(Operation::Put(got.key, record, got.lease));
    takeOrJoin.Then(Operation::Put(recordKey, record));
    takeOrJoin.Else(Operation::Put(got.key, record, got.lease));
    const Reply joined = takeOrJoin.Else(Operation::Read(got.key));
    Json answer;
    if (client_.Call("/v3/kv/txn", takeOrJoin.ToJson(), callsUntil, &answer) != CallResult::Ok) {
        Orphan(name, got.key);
        return got;
    }
    const TxnResult taken(answer);
    if (taken.succeeded()) {
        got.revision = taken.revision();
        got.taken = true;
        got.code = LockTaken;
        CopyOut(owner, named);
        return got;
    }
    const KeyValue* mine = taken.first(joined);
    got.revision = mine == nullptr ? 0 : mine->createRevision;
    if (got.revision == 0) return got;

    // First in line (every key under the name, ours among them, is as new
    // as ours or newer) with the record naming us: the holder before us
    // handed the lock over in its own commit, and this read, which writes
    // nothing, is all it takes. Otherwise the same read finds the key just
    // before ours, whose deletion to wait for.
    Txn namesUs;
    namesUs.If(Compare::CreatedAt(got.key, got.revision))
        .If(Compare::CreatedAfter(folder, end, got.revision - 1))
        .If(Compare::ValueIs(recordKey, record));
    const Reply predecessor = namesUs.Else(Operation::Read(PreviousKey(folder, got.revision)));
    const Reply ours = namesUs.Else(Operation::Read(got.key));
    // First in line with the record naming another (a holder whose lease
    // ran out, a waiter before us that gave up): record us, guarded as
    // before. Its failure branch answers as namesUs's does.
    Txn recordUs;
    recordUs.If(Compare::CreatedAt(got.key, got.revision)).If(Compare::CreatedAfter(folder, end, got.revision - 1));
    recordUs.Then(Operation::Put(recordKey, record));
    recordUs.Else(Operation::Read(PreviousKey(folder, got.revision)));
    recordUs.Else(Operation::Read(got.key));
    const Json namesUsRequest = namesUs.ToJson();
    const Json recordUsRequest = recordUs.ToJson();
    const Deadline watchUntil = deadline - kTidyMargin;
    bool firstInLine = false;
    while (Clock::now() < watchUntil) {
        Json answered;
        if (client_.Call("/v3/kv/txn", firstInLine ? recordUsRequest : namesUsRequest, callsUntil, &answered) !=
            CallResult::Ok) {
            Orphan(name, got.key);
            return got;
        }
        const TxnResult found(answered);
        if (found.succeeded()) {
            got.taken = true;
            got.code = LockTaken;
            CopyOut(owner, named);
            return got;
        }
        // Our key gone (the lease ran out): nothing taken, nothing to wait for.
        if (found.first(ours) == nullptr) return got;
        const KeyValue* before = found.first(predecessor);
        firstInLine = before == nullptr;
        if (firstInLine) continue;
        // The commit that deletes the key before ours and marks ours is a
        // hand-over to us: we hold, and the record names us already.
        bool handedOver = false;
        const WatchResult watched = client_.AwaitDeleteWithPut(folder, end, before->key, got.key, found.revision() + 1,
                                                               watchUntil, &handedOver);
        if (watched == WatchResult::Deleted && handedOver) {
            got.taken = true;
            got.code = LockTaken;
            CopyOut(owner, named);
            return got;
        }
        if (watched == WatchResult::TimedOut) break;
        if (watched == WatchResult::Failed) std::this_thread::sleep_for(kRetryPause);
    }

    // Out of time: leave the queue, then say who holds the lock.
    const Deadline tidyUntil = (deadline > Clock::now() ? deadline : Clock::now()) + kTidyGrace;
    Txn leave;
    leave.If(Compare::CreatedAt(got.key, got.revision));
    leave.Then(Operation::Delete(got.key));
    Json left;
    if (client_.Call("/v3/kv/txn", leave.ToJson(), tidyUntil, &left) != CallResult::Ok) Orphan(name, got.key);
    // The read has a grace of its own: a slow leave must not cost the
    // contender the holder's name.
    ReadHolder(name, std::max(tidyUntil, Clock::now() + kTidyGrace), named);
    got.code = LockHeldElsewhere;
    return got;
}

CallResult Cluster::GiveUp(const HeldName& held, HolderState state, Deadline deadline, bool* hadKey) {
    const HolderRecord record{state, held.key, held.name, held.ownerName};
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
        *hadKey = false;
        return result;
    }
    // A member that died after applying our first attempt makes the client
    // send it again, and the key is gone by then: the record says whether
    // that was our doing (ours, or the one we handed over).
    const TxnResult gone(answer);
    const KeyValue* kv = gone.succeeded() ? nullptr : gone.first(recorded);
    *hadKey =
        gone.succeeded() || (kv != nullptr && (kv->value == value || (nextRevision != 0 && kv->value == nextValue)));
    return result;
}

std::uint32_t Cluster::Unlock(const Units& name) {
    const Deadline deadline = Clock::now() + kWait;
    if (!usable_) return ErrorCreateFailed;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> table(tableMutex_);
    auto entry = Find(name);
    if (entry != held_.end() && entry->owner == self && entry->acquired) {
        // A lock whose lease ran out may have had another holder since.
        std::uint32_t result = ErrorCreateFailed;
        if (!entry->lost) {
            // The entry stays until the key is gone: the process's threads
            // share one key per name, so the next may start only then.
            const HeldName held = *entry;
            table.unlock();
            bool hadKey = false;
            if (GiveUp(held, HolderState::Released, deadline, &hadKey) == CallResult::Ok && hadKey) result = Unlocked;
            table.lock();
        }
        held_.erase(entry);
        tableChanged_.notify_all();
        return result;
    }
    // Another thread of this process holds it: wait for it here.
    while ((entry = Find(name)) != held_.end()) {
        if (tableChanged_.wait_until(table, deadline) == std::cv_status::timeout && Find(name) != held_.end()) {
            return ErrorStillHeld;
        }
    }
    table.unlock();
    return UnlockNotHeld(name, deadline);
}

std::uint32_t Cluster::UnlockNotHeld(const Units& name, Deadline deadline) {
    const std::string folder = keys_.LockFolder(name.data(), name.size());
    const std::string recordKey = keys_.RecordKey(name.data(), name.size());
    for (;;) {
        LockLook look;
        if (LookAtLock(client_, keys_, name, deadline, &look) != CallResult::Ok) return ErrorCreateFailed;
        if (look.holder) {
            // Held in another process: as long as it is, within the wait.
            const WatchResult watched = client_.AwaitDelete(look.holder->key, look.revision + 1, deadline);
            if (watched == WatchResult::TimedOut) return ErrorStillHeld;
            if (watched == WatchResult::Failed) std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        HolderRecord record;
        if (!look.record || !ParseRecord(look.record->value, &record) || record.state == HolderState::Released ||
            record.lockName != name) {
            return Unlocked;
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
            return ErrorCreateFailed;
        }
        if (TxnResult(written).succeeded()) return ErrorAbandoned;
    }
}

void Cluster::AbandonLocksOf(std::thread::id thread) {
    std::unique_lock<std::mutex> table(tableMutex_);
    std::vector<Table::iterator> ended;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->owner == thread && it->acquired) ended.push_back(it);
    }
    for (const Table::iterator& it : ended) {
        const HeldName held = *it;
        table.unlock();
        bool hadKey = false;
        if (!held.lost) GiveUp(held, HolderState::Abandoned, Clock::now() + kWait, &hadKey);
        table.lock();
        held_.erase(it);
        tableChanged_.notify_all();
    }
}

}  // namespace

void ProcessEnding() noexcept {
    // The object stays: its thread object names a thread that is gone, and
    // its mutexes may be held by threads that are gone too.
    if (Cluster* current = Current(); current != nullptr) {
        instance.store(nullptr, std::memory_order_release);
        current->RevokeAtExit();
    }
}

std::string FailureReason() {
    const Cluster* current = Current();
    return current == nullptr ? std::string() : current->failure();
}

bool Selected() noexcept {
    int state = selection.load(std::memory_order_acquire);
    if (state == 0) {
        state = Setting("VARNO_CLUSTER").empty() ? 1 : 2;
        selection.store(state, std::memory_order_release);
    }
    return state == 2;
}

std::uint32_t Lock(const VarnoChar* lockName, std::size_t length, const VarnoChar* owner,
                   VarnoChar (&named)[kNameBufferUnits], std::uint32_t waitMs) noexcept {
    named[0] = 0;
    Units ownerName;
    for (std::size_t i = 0; owner[i] != 0; ++i) ownerName += owner[i];
    return Instance().Lock(Units(lockName, length), ownerName, named, waitMs);
}

std::uint32_t Unlock(const VarnoChar* lockName, std::size_t length) noexcept {
    return Instance().Unlock(Units(lockName, length));
}

std::int64_t FencingToken(const VarnoChar* lockName, std::size_t length) noexcept {
    Cluster* current = Current();
    return current == nullptr ? 0 : current->HeldRevision(Units(lockName, length));
}

void WhenLocksLost(void (*lost)()) noexcept { whenLost.store(lost, std::memory_order_release); }

}  // namespace varno::cluster
