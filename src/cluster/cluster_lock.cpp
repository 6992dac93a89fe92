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

Json Put(const std::string& key, const std::string& value, std::int64_t lease = 0) {
    Json put = {{"key", Base64(key)}, {"value", Base64(value)}};
    if (lease != 0) put["lease"] = std::to_string(lease);
    return {{"request_put", put}};
}

// Writes key again as it is, value and lease: a mark in its watchers' stream.
Json Touch(const std::string& key) {
    return {{"request_put", {{"key", Base64(key)}, {"ignore_value", true}, {"ignore_lease", true}}}};
}

Json Get(const std::string& key) { return {{"request_range", {{"key", Base64(key)}}}}; }

Json Delete(const std::string& key) { return {{"request_delete_range", {{"key", Base64(key)}}}}; }

// The key created first under folder: the holder's.
Json FirstKey(const std::string& folder) {
    return {{"request_range",
             {{"key", Base64(folder)},
              {"range_end", Base64(FolderEnd(folder))},
              {"sort_order", "ASCEND"},
              {"sort_target", "CREATE"},
              {"limit", 1},
              {"keys_only", true}}}};
}

// The key (or, with an end, every key of the range) was created at revision.
Json CreatedAt(const std::string& key, std::int64_t revision, const std::string& end = {}) {
    Json compare = {{"key", Base64(key)}, {"target", "CREATE"}, {"create_revision", std::to_string(revision)}};
    if (!end.empty()) compare["range_end"] = Base64(end);
    return compare;
}

// Every key of the range was created after revision.
Json CreatedAfter(const std::string& key, const std::string& end, std::int64_t revision) {
    return {{"key", Base64(key)},
            {"range_end", Base64(end)},
            {"target", "CREATE"},
            {"result", "GREATER"},
            {"create_revision", std::to_string(revision)}};
}

Json ValueIs(const std::string& key, const std::string& value) {
    return {{"key", Base64(key)}, {"target", "VALUE"}, {"value", Base64(value)}};
}

// The key created just after revision under folder, with its value: the
// next in line after the key created at revision.
Json NextKey(const std::string& folder, std::int64_t revision) {
    return {{"key", Base64(folder)},
            {"range_end", Base64(FolderEnd(folder))},
            {"sort_order", "ASCEND"},
            {"sort_target", "CREATE"},
            {"min_create_revision", std::to_string(revision + 1)},
            {"limit", 1},
            // A stale answer is safe: the hand-over is guarded by the next
            // key's create revision, and a key that joined since is one
            // whose waiter records itself.
            {"serializable", true}};
}

Json ModifiedAt(const std::string& key, std::int64_t revision) {
    return {{"key", Base64(key)}, {"target", "MOD"}, {"mod_revision", std::to_string(revision)}};
}

Json Txn(Json compare, Json success, Json failure = Json::array()) {
    return {{"compare", std::move(compare)}, {"success", std::move(success)}, {"failure", std::move(failure)}};
}

Json Nested(Json txn) { return {{"request_txn", std::move(txn)}}; }

bool Succeeded(const Json& answer) {
    const Json* succeeded = Member(answer, "succeeded");
    return succeeded != nullptr && succeeded->is_boolean() && succeeded->get<bool>();
}

// The key-values of the index-th answer of a transaction, or of a range.
const Json* KeyValues(const Json& answer, int index) {
    const Json* range = &answer;
    if (index >= 0) {
        const Json* responses = Member(answer, "responses");
        if (responses == nullptr || !responses->is_array() || responses->size() <= std::size_t(index)) return nullptr;
        range = Member((*responses)[std::size_t(index)], "response_range");
        if (range == nullptr) return nullptr;
    }
    const Json* kvs = Member(*range, "kvs");
    return kvs != nullptr && kvs->is_array() && !kvs->empty() ? &(*kvs)[0] : nullptr;
}

std::int64_t Revision(const Json& answer) {
    const Json* header = Member(answer, "header");
    return header == nullptr ? 0 : Number(*header, "revision");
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
    const std::string folder = keys_.LockFolder(name.data(), name.size());
    Json answer;
    if (client_.Call(
            "/v3/kv/txn",
            Txn(Json::array(), Json::array({FirstKey(folder), Get(keys_.RecordKey(name.data(), name.size()))})),
            deadline, &answer) != CallResult::Ok) {
        return;
    }
    // A holder outside VARNO (etcd's own lock recipe on the same folder)
    // writes no record: the one there is an earlier holder's, and names
    // no one who holds now.
    const Json* holder = KeyValues(answer, 0);
    HolderRecord record;
    const Json* kv = KeyValues(answer, 1);
    if (holder != nullptr && kv != nullptr && ParseRecord(Bytes(*kv, "value"), &record) &&
        record.lockKey == Bytes(*holder, "key")) {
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
    Json answer;
    const CallResult result = client_.Call(
        "/v3/kv/txn",
        Txn(Json::array({CreatedAt(key, revision)}),
            Json::array({Put(keys_.RecordKey(record.lockName.data(), record.lockName.size()), FormatRecord(record))})),
        Clock::now() + kWait, &answer);
    table.lock();
    if (result != CallResult::Ok) return ErrorCreateFailed;
    if (!Succeeded(answer)) {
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
    Json answer;
    if (client_.Call("/v3/kv/txn",
                     Txn(Json::array({CreatedAt(folder, 0, end)}),
                         Json::array({Put(got.key, record, got.lease), Put(recordKey, record)}),
                         Json::array({Put(got.key, record, got.lease), Get(got.key)})),
                     callsUntil, &answer) != CallResult::Ok) {
        Orphan(name, got.key);
        return got;
    }
    if (Succeeded(answer)) {
        got.revision = Revision(answer);
        got.taken = true;
        got.code = LockTaken;
        CopyOut(owner, named);
        return got;
    }
    const Json* mine = KeyValues(answer, 1);
    got.revision = mine == nullptr ? 0 : Number(*mine, "create_revision");
    if (got.revision == 0) return got;

    // First in line (every key under the name, ours among them, is as new
    // as ours or newer) with the record naming us: the holder before us
    // handed the lock over in its own commit, and this read, which writes
    // nothing, is all it takes. Otherwise the same read finds the key just
    // before ours, whose deletion to wait for.
    const Json predecessor = {{"request_range",
                               {{"key", Base64(folder)},
                                {"range_end", Base64(end)},
                                {"sort_order", "DESCEND"},
                                {"sort_target", "CREATE"},
                                {"max_create_revision", std::to_string(got.revision - 1)},
                                {"limit", 1},
                                {"keys_only", true}}}};
    const Json namesUs = Txn(Json::array({CreatedAt(got.key, got.revision), CreatedAfter(folder, end, got.revision - 1),
                                          ValueIs(recordKey, record)}),
                             Json::array(), Json::array({predecessor, Get(got.key)}));
    // First in line with the record naming another (a holder whose lease
    // ran out, a waiter before us that gave up): record us, guarded as
    // before.
    const Json recordUs =
        Txn(Json::array({CreatedAt(got.key, got.revision), CreatedAfter(folder, end, got.revision - 1)}),
            Json::array({Put(recordKey, record)}), Json::array({predecessor, Get(got.key)}));
    const Deadline watchUntil = deadline - kTidyMargin;
    bool firstInLine = false;
    while (Clock::now() < watchUntil) {
        Json found;
        if (client_.Call("/v3/kv/txn", firstInLine ? recordUs : namesUs, callsUntil, &found) != CallResult::Ok) {
            Orphan(name, got.key);
            return got;
        }
        if (Succeeded(found)) {
            got.taken = true;
            got.code = LockTaken;
            CopyOut(owner, named);
            return got;
        }
        // Our key gone (the lease ran out): nothing taken, nothing to wait for.
        if (KeyValues(found, 1) == nullptr) return got;
        const Json* before = KeyValues(found, 0);
        firstInLine = before == nullptr;
        if (firstInLine) continue;
        // The commit that deletes the key before ours and marks ours is a
        // hand-over to us: we hold, and the record names us already.
        bool handedOver = false;
        const WatchResult watched = client_.AwaitDeleteWithPut(folder, end, Bytes(*before, "key"), got.key,
                                                               Revision(found) + 1, watchUntil, &handedOver);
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
    Json left;
    if (client_.Call("/v3/kv/txn", Txn(Json::array({CreatedAt(got.key, got.revision)}), Json::array({Delete(got.key)})),
                     tidyUntil, &left) != CallResult::Ok) {
        Orphan(name, got.key);
    }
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
    if (client_.Call("/v3/kv/range", NextKey(folder, held.revision), deadline, &next) == CallResult::Ok) {
        HolderRecord successor;
        if (const Json* kv = KeyValues(next, -1);
            kv != nullptr && ParseRecord(Bytes(*kv, "value"), &successor) && successor.lockKey == Bytes(*kv, "key")) {
            nextKey = successor.lockKey;
            nextValue = Bytes(*kv, "value");
            nextRevision = Number(*kv, "create_revision");
        }
    }
    const Json recordEnd = Put(recordKey, value);
    const Json recordOf =
        nextRevision == 0
            ? recordEnd
            : Nested(Txn(Json::array({CreatedAt(nextKey, nextRevision)}),
                         Json::array({Put(recordKey, nextValue), Touch(nextKey)}), Json::array({recordEnd})));
    Json answer;
    const CallResult result =
        client_.Call("/v3/kv/txn",
                     Txn(Json::array({CreatedAt(held.key, held.revision)}), Json::array({Delete(held.key), recordOf}),
                         Json::array({Get(recordKey)})),
                     deadline, &answer);
    if (result != CallResult::Ok) {
        Orphan(held.name, held.key);
        *hadKey = false;
        return result;
    }
    // A member that died after applying our first attempt makes the client
    // send it again, and the key is gone by then: the record says whether
    // that was our doing (ours, or the one we handed over).
    const Json* kv = Succeeded(answer) ? nullptr : KeyValues(answer, 0);
    *hadKey =
        Succeeded(answer) ||
        (kv != nullptr && (Bytes(*kv, "value") == value || (nextRevision != 0 && Bytes(*kv, "value") == nextValue)));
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
    const std::string end = FolderEnd(folder);
    const std::string recordKey = keys_.RecordKey(name.data(), name.size());
    for (;;) {
        Json answer;
        if (client_.Call("/v3/kv/txn", Txn(Json::array(), Json::array({FirstKey(folder), Get(recordKey)})), deadline,
                         &answer) != CallResult::Ok) {
            return ErrorCreateFailed;
        }
        if (const Json* holder = KeyValues(answer, 0); holder != nullptr) {
            // Held in another process: as long as it is, within the wait.
            const WatchResult watched = client_.AwaitDelete(Bytes(*holder, "key"), Revision(answer) + 1, deadline);
            if (watched == WatchResult::TimedOut) return ErrorStillHeld;
            if (watched == WatchResult::Failed) std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        HolderRecord record;
        const Json* kv = KeyValues(answer, 1);
        if (kv == nullptr || !ParseRecord(Bytes(*kv, "value"), &record) || record.state == HolderState::Released ||
            record.lockName != name) {
            return Unlocked;
        }
        // Its holder ended without Unlock. Saying so once frees it, as the
        // wait on an abandoned mutex does.
        record.state = HolderState::Released;
        Json written;
        if (client_.Call(
                "/v3/kv/txn",
                Txn(Json::array({ModifiedAt(recordKey, Number(*kv, "mod_revision")), CreatedAt(folder, 0, end)}),
                    Json::array({Put(recordKey, FormatRecord(record))})),
                deadline, &written) != CallResult::Ok) {
            return ErrorCreateFailed;
        }
        if (Succeeded(written)) return ErrorAbandoned;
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
