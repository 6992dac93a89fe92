// The cluster backend. Each process has one lease, granted at its first
// Take and kept alive by a thread of the library at a third of its time to
// live; every lock key carries it, so a dead process's keys go when the
// lease expires. Per lock name, each contending process puts
// <prefix>lock/<name>/<lease>; the key created first is the holder, and each
// waiter watches for the deletion of the key created just before its own,
// and for the holder's commit that writes its own key again to hand it the
// lock; no other key.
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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A waiter whose wait ran out still takes its key out and reads the holder,
// which may overrun the wait by this much when the cluster is slow to answer.
constexpr auto kTidyGrace = std::chrono::milliseconds(300);
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// A renewal that failed is tried again this soon, not a third of the TTL
// later: a leader change takes about one election, and waiting out two
// periods on it would cost the lease.
constexpr auto kRenewalRetry = std::chrono::milliseconds(100);
// A waiter whose wait ran out and that calls again for the same name from
// the same thread within this time comes back to its place in the line.
constexpr auto kReturnGrace = std::chrono::milliseconds(500);
// A give-up of an abandoned lock, as an Unlock's.
constexpr auto kAbandonWait = std::chrono::milliseconds(2000);

// 0: not looked up yet; 1: local mode; 2: cluster mode.
std::atomic<int> selection{0};
std::atomic<void (*)()> whenLost{nullptr};
// Gives up the holds of threads that ended untold.
std::atomic<void (*)()> holdersCheck{nullptr};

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
    std::string failure() const {
        if (usable_) return client_.Failure();
        return client_.Refusal().empty() ? "VARNO_CLUSTER names no member URL" : client_.Refusal();
    }

    lock::Took Take(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder);
    Recorded RecordAgain(Hold& hold, const Units& owner, Deadline deadline);
    bool IsLost(const Hold& hold);
    Standing Confirm(const Hold& hold, Deadline deadline);
    // Deletes the hold's key and writes the record's last state; false when
    // the key was gone already or the cluster did not answer (an orphan
    // then).
    Given GiveUp(const Hold& hold, HolderState state, Deadline deadline);
    void Forget(const Units& name, const std::string& key);
    Units RecordedHolder(const Units& name, Deadline deadline, bool serializable = false);
    lock::Gave UnlockNotHeld(const Units& name, Deadline deadline);
    // Gives hold up as abandoned on the keep-alive thread, then calls done.
    void GiveUpLater(const Hold& hold, void (*done)(const Units& name));

private:
    // Puts the process's key under name; Take keeps the name in use meanwhile.
    lock::Took PutKey(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder);
    // What giving a key up found: the key was ours until our commit took it
    // out; it was not (gone already, or another's since); no answer.
    enum class Release { Ours, NotOurs, Unanswered };
    Release ReleaseKey(const Hold& hold, HolderState state, Deadline deadline);
    // Whether the cluster's history shows hold's key still there just before
    // revision: the commit at revision is then the one that took it out.
    bool HeldUntil(const Hold& hold, std::int64_t revision, Deadline deadline);
    // Takes out the key of a take that was applied after its call failed,
    // and puts back the record it replaced: Ours when done, NotOurs when the
    // take did not write the record (or the record changed since).
    Release UndoTake(const Hold& hold, Deadline deadline);
    // A key that a call may have left behind (revision 0: the call does not
    // know whether its put was applied); the keep-alive takes it out. Of a
    // take: the call failed, so whatever it wrote goes, the record too.
    void Orphan(const std::string& key, std::int64_t revision, bool ofATake);
    // Gives up one orphan, guarded by its create revision: false when the
    // cluster did not answer (the orphan stays).
    struct OrphanKey {
        std::string key;
        std::int64_t revision = 0;
        bool ofATake = false;
    };
    bool TidyOrphan(const OrphanKey& orphan, Deadline deadline);
    // The orphans whose key starts with folder (every one for an empty
    // folder), within deadline.
    void TidyOrphans(const std::string& folder, Deadline deadline);
    // Keys of the lease that no call knows: a request that arrived after its
    // call gave up on it. They become orphans.
    void FindUnknownKeys(std::int64_t lease, Deadline deadline);
    std::string NewKey(const std::string& folder, std::int64_t lease);
    // The calling thread's waiting key under name, kept after its wait ran
    // out; given up by the keep-alive thread once its grace is over.
    // before and watchFrom: the key before it that was being watched, and
    // from which revision on, for the call that comes back to watch on
    // without a round trip (empty when none was).
    // The process's state is being torn down.
    bool Stopping();
    void KeepPlace(const Units& name, const Hold& hold, const std::string& record, const std::string& before,
                   std::int64_t watchFrom);
    // The calling thread's kept place under name, taken back into *hold,
    // *record, *before and *watchFrom when the lease and the owner are the
    // same; false when none is (a place of another lease or owner is given
    // up).
    bool Resume(const Units& name, const Units& owner, Hold* hold, std::string* record, std::string* before,
                std::int64_t* watchFrom);
    // Kept places whose grace is over become orphans; the earliest end of
    // the others (or never).
    Deadline EndKeptPlaces();
    // The key is no call's any longer: gone, or never put.
    void Unknow(const std::string& key);
    std::int64_t EnsureLease(Deadline deadline);
    // Revokes the lease this process gave up as lost, which the cluster may
    // still keep (a new leader renews every lease once); false when the
    // cluster did not answer.
    bool RevokeLostLease(Deadline deadline);
    void KeepAlive();
    // The cluster said it knows the lease no longer.
    void LeaseGone(std::int64_t lease);
    void LeaseLost(std::int64_t lease);

    bool usable_ = false;
    std::string urls_;
    EtcdClient client_;
    KeySpace keys_;
    long ttlSeconds_ = kDefaultTtlSeconds;

    std::mutex keysMutex_;  // guards inUse_, known_, orphans_ and unsure_
    // The names whose key this process is putting or holds, with the lease
    // the key carries (0 while it is being put).
    std::map<Units, std::int64_t> inUse_;
    // The keys that a call is putting or holds. Every take puts a key of its
    // own (the lease and a count), never one put before: a request of an
    // earlier call that arrives late finds its guard false, and a key that
    // no call knows is a late request's.
    std::set<std::string> known_;
    std::uint64_t takes_ = 0;
    // Keys a call may have left behind when the cluster stopped answering
    // mid-call, with their create revision (0: not known to exist); the
    // keep-alive thread gives them up once it can, as does the next take of
    // the same name.
    std::list<OrphanKey> orphans_;
    // The lease whose requests some call gave up on unanswered: one may yet
    // be applied, so the keep-alive looks at the lease's keys.
    std::int64_t unsure_ = 0;
    // A take began since the keep-alive last looked: the lease is in use.
    bool usedSinceRenewal_ = false;
    struct KeptPlace {
        Units name;
        std::thread::id thread;
        Hold hold;
        std::string record;
        Deadline until;
        // The key before it in the line, watched from this revision on.
        std::string before;
        std::int64_t watchFrom = 0;
    };
    std::list<KeptPlace> kept_;

    // What the keep-alive thread sleeps on: its stop, and the holds of
    // threads that ended holding them, for it to give up.
    struct Abandoned {
        Hold hold;
        void (*done)(const Units& name);
    };
    std::mutex wakeMutex_;  // guards what follows; never held across a request
    std::condition_variable wake_;
    bool stop_ = false;
    bool placeKept_ = false;
    std::vector<Abandoned> abandoned_;

    std::mutex leaseMutex_;  // guards what follows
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
        std::lock_guard<std::mutex> wake(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The keys of the lease go with it, at once rather than in a TTL: the
    // locks still held, a place in a line, a key a late request made. The
    // revocation does not wait for a renewal the keep-alive thread has on
    // its way (whose answer that thread then leaves unread).
    if (lease_ != 0) {
        Json answer;
        client_.Call("/v3/lease/revoke", {{"ID", std::to_string(lease_.load())}}, Clock::now() + std::chrono::seconds(1),
                     &answer);
    }
    if (keeper_.joinable()) keeper_.join();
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
    Deadline next = Clock::now() + period;
    for (;;) {
        guard.unlock();
        std::vector<Abandoned> abandoned;
        const Deadline placesEnd = EndKeptPlaces();
        {
            std::unique_lock<std::mutex> wake(wakeMutex_);
            wake_.wait_until(wake, std::min(next, placesEnd),
                             [this] { return stop_ || placeKept_ || !abandoned_.empty(); });
            if (stop_) return;
            placeKept_ = false;
            abandoned.swap(abandoned_);
        }
        // Places whose grace is over go at once, not at the next renewal.
        if (EndKeptPlaces() != placesEnd || Clock::now() >= placesEnd) TidyOrphans({}, Clock::now() + kTidyGrace);
        // Given up here for the threads that ended holding them, which must
        // not wait for the cluster (on Windows they end under the loader
        // lock).
        for (const Abandoned& ended : abandoned) {
            GiveUp(ended.hold, HolderState::Abandoned, Clock::now() + kAbandonWait);
            Forget(ended.hold.name, ended.hold.key);
            ended.done(ended.hold.name);
        }
        guard.lock();
        if (Clock::now() < next) continue;
        if (const auto check = holdersCheck.load(std::memory_order_acquire)) {
            guard.unlock();
            check();
            guard.lock();
        }
        // A lease that has held nothing since its last renewal is left to
        // run out: dropped here a third of its TTL before it ends there, so
        // that a Lock that starts now finds a lease the cluster still keeps
        // or none (and asks for a new one).
        bool idle;
        {
            std::lock_guard<std::mutex> keys(keysMutex_);
            idle = inUse_.empty() && orphans_.empty() && kept_.empty() && unsure_ != lease_ && !usedSinceRenewal_;
            usedSinceRenewal_ = false;
        }
        if (idle && lease_ != 0 && renewed) {
            if (Clock::now() - lastRenewed_ >= period * 3 / 2) lease_ = 0;
            next = Clock::now() + period;
            continue;
        }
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
            if (Stopping()) return;  // the lease revoked meanwhile, it may be
            const Json* renewal = Member(answer, "result");
            const bool expired = result == CallResult::Ok && (renewal == nullptr || Number(*renewal, "TTL") <= 0);
            if (result == CallResult::Ok && !expired) {
                bool unsure;
                {
                    std::lock_guard<std::mutex> keys(keysMutex_);
                    unsure = unsure_ == lease;
                }
                if (unsure) FindUnknownKeys(lease, Clock::now() + kRenewalRetry * 5);
            }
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
        TidyOrphans({}, Clock::now() + kRenewalRetry * 5);
        guard.lock();
        next = Clock::now() + (renewed ? period : std::min<Clock::duration>(period, kRenewalRetry));
    }
}

void Cluster::GiveUpLater(const Hold& hold, void (*done)(const Units& name)) {
    {
        std::lock_guard<std::mutex> wake(wakeMutex_);
        abandoned_.push_back({hold, done});
    }
    wake_.notify_all();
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

Standing Cluster::Confirm(const Hold& hold, Deadline deadline) {
    if (IsLost(hold)) return Standing::Lost;
    Range range{hold.key};
    range.keysOnly = true;
    Json answer;
    if (client_.Call("/v3/kv/range", range.ToJson(), deadline, &answer) != CallResult::Ok) return Standing::Unanswered;
    const RangeResult found(answer);
    if (!found.is_ok()) return Standing::Unanswered;
    // A key of the same name created since would be another take's: the
    // revision tells them apart.
    const KeyValue* kv = found.first();
    return kv != nullptr && kv->createRevision == hold.revision && !IsLost(hold) ? Standing::Held : Standing::Lost;
}

std::string Cluster::NewKey(const std::string& folder, std::int64_t lease) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    std::string key = folder + Hex(lease) + '-' + std::to_string(++takes_);
    known_.insert(key);
    return key;
}

bool Cluster::Stopping() {
    std::lock_guard<std::mutex> wake(wakeMutex_);
    return stop_;
}

void Cluster::KeepPlace(const Units& name, const Hold& hold, const std::string& record, const std::string& before,
                        std::int64_t watchFrom) {
    {
        std::lock_guard<std::mutex> guard(keysMutex_);
        kept_.push_back(
            {name, std::this_thread::get_id(), hold, record, Clock::now() + kReturnGrace, before, watchFrom});
    }
    {
        std::lock_guard<std::mutex> wake(wakeMutex_);
        placeKept_ = true;
    }
    wake_.notify_all();
}

bool Cluster::Resume(const Units& name, const Units& owner, Hold* hold, std::string* record, std::string* before,
                     std::int64_t* watchFrom) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->name != name || it->thread != self) continue;
        const bool same = it->hold.lease == lease_.load() && it->hold.owner == owner;
        if (same) {
            *hold = it->hold;
            *record = it->record;
            *before = it->before;
            *watchFrom = it->watchFrom;
        } else {
            known_.erase(it->hold.key);
            orphans_.push_back({it->hold.key, it->hold.revision, true});
        }
        kept_.erase(it);
        return same;
    }
    return false;
}

Deadline Cluster::EndKeptPlaces() {
    std::lock_guard<std::mutex> guard(keysMutex_);
    const Deadline now = Clock::now();
    Deadline earliest = Deadline::max();
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->until <= now) {
            known_.erase(it->hold.key);
            orphans_.push_back({it->hold.key, it->hold.revision, true});
            it = kept_.erase(it);
        } else {
            earliest = std::min(earliest, it->until);
            ++it;
        }
    }
    return earliest;
}

void Cluster::Unknow(const std::string& key) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    known_.erase(key);
}

void Cluster::Orphan(const std::string& key, std::int64_t revision, bool ofATake) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    known_.erase(key);
    orphans_.push_back({key, revision, ofATake});
    // The key's lease, from its name: the lease hex digits after the folder.
    const std::size_t slash = key.rfind('/');
    if (slash != std::string::npos && key.size() >= slash + 17) {
        unsure_ = static_cast<std::int64_t>(std::strtoull(key.substr(slash + 1, 16).c_str(), nullptr, 16));
    }
}

bool Cluster::TidyOrphan(const OrphanKey& orphan, Deadline deadline) {
    const std::string& key = orphan.key;
    const std::int64_t revision = orphan.revision;
    Json answer;
    if (client_.Call("/v3/kv/range", Range{key}.ToJson(), deadline, &answer) != CallResult::Ok) return false;
    const RangeResult found(answer);
    const KeyValue* kv = found.first();
    // Gone (taken out, its lease ended, or never made): a put still on its
    // way would be found among the lease's keys.
    if (kv == nullptr || (revision != 0 && kv->createRevision != revision)) return true;
    Hold hold;
    hold.key = key;
    hold.revision = kv->createRevision;
    hold.lease = kv->lease;
    HolderRecord record;
    if (ParseRecord(kv->value, &record) && record.lockKey == key) {
        hold.name = record.lockName;
        hold.owner = record.owner;
        if (orphan.ofATake) {
            // A take that failed: it leaves nothing behind, not even a record.
            const Release undone = UndoTake(hold, deadline);
            if (undone != Release::NotOurs) return undone == Release::Ours;
        } else {
            return ReleaseKey(hold, HolderState::Released, deadline) != Release::Unanswered;
        }
    }
    Txn remove;
    remove.If(Compare::CreatedAt(key, kv->createRevision));
    remove.Then(Operation::Delete(key));
    return client_.Call("/v3/kv/txn", remove.ToJson(), deadline, &answer) == CallResult::Ok;
}

void Cluster::TidyOrphans(const std::string& folder, Deadline deadline) {
    std::list<OrphanKey> mine;
    {
        std::lock_guard<std::mutex> guard(keysMutex_);
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            const auto next = std::next(it);
            if (it->key.compare(0, folder.size(), folder) == 0) mine.splice(mine.end(), orphans_, it);
            it = next;
        }
    }
    for (auto it = mine.begin(); it != mine.end() && Clock::now() < deadline;) {
        if (!TidyOrphan(*it, deadline)) break;
        it = mine.erase(it);
    }
    std::lock_guard<std::mutex> guard(keysMutex_);
    orphans_.splice(orphans_.end(), mine);
}

void Cluster::FindUnknownKeys(std::int64_t lease, Deadline deadline) {
    Json answer;
    if (client_.Call("/v3/lease/timetolive", {{"ID", std::to_string(lease)}, {"keys", true}}, deadline, &answer) !=
        CallResult::Ok) {
        return;
    }
    const Json* keys = Member(answer, "keys");
    if (keys == nullptr || !keys->is_array()) return;
    std::lock_guard<std::mutex> guard(keysMutex_);
    for (const Json& encoded : *keys) {
        std::string key;
        if (!encoded.is_string() || !FromBase64(encoded.get<std::string>(), &key) || known_.count(key) != 0) continue;
        const bool orphaned =
            std::any_of(orphans_.begin(), orphans_.end(), [&](const OrphanKey& o) { return o.key == key; });
        if (!orphaned) orphans_.push_back({key, 0, true});
    }
}

// --- Taking and recording -------------------------------------------------------------

lock::Took Cluster::Take(const Units& name, const Units& owner, const Deadlines& deadlines, Hold* hold, Units* holder) {
    {
        std::lock_guard<std::mutex> guard(keysMutex_);
        inUse_[name] = 0;
        usedSinceRenewal_ = true;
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
    // A wait of no time takes no place in the line to keep.
    const bool waits = deadline > Clock::now();
    // The place this thread had in the line, when it comes back within the
    // grace; else, a key of an earlier call of ours that the cluster did not
    // answer for would stand in the line ahead of this one.
    // A place kept while the key before it was watched is watched on from
    // where that watch was: what happened meanwhile (the lock handed to us,
    // the key before gone) comes first, and the call spends no round trip
    // to learn it.
    std::string before;
    std::int64_t watchFrom = 0;
    const bool resumed = Resume(name, owner, got, &record, &before, &watchFrom);
    TidyOrphans(folder, callsUntil);
    for (bool again = true; !resumed; again = false) {
        got->lease = EnsureLease(callsUntil);
        if (got->lease == 0) return lock::Took::Failed;
        got->key = NewKey(folder, got->lease);
        record = FormatRecord({HolderState::Held, got->key, name, owner});

        // No key under the name: the lock is free, and one round trip takes
        // it and records the holder. Otherwise the same trip joins the
        // queue. The key carries the record that names it, for the holder
        // before it to write when it hands the lock over.
        Txn takeOrJoin;
        takeOrJoin.If(Compare::CreatedAt(folder, 0, end));
        takeOrJoin.Then(Operation::Put(got->key, record, got->lease));
        takeOrJoin.Then(Operation::Put(recordKey, record));
        if (waits) {
            takeOrJoin.Else(Operation::Put(got->key, record, got->lease));
            joined = takeOrJoin.Else(Operation::Read(got->key));
        } else {
            // A wait of no time joins no line: the same trip reads who holds.
            Range first{folder, end};
            first.order = Range::Order::Ascend;
            first.limit = 1;
            first.keysOnly = true;
            joined = takeOrJoin.Else(Operation::Read(first));
            takeOrJoin.Else(Operation::Read(recordKey));
        }
        const CallResult result = client_.Call("/v3/kv/txn", takeOrJoin.ToJson(), callsUntil, &answer);
        if (result == CallResult::Ok) break;
        // The cluster let the lease go (it ran out there while renewals
        // still seemed to reach it): it is lost, as when a renewal finds it
        // gone, and the call goes on under a new one. Nothing was written.
        if (result == CallResult::Refused && again && RefusesLease(answer)) {
            Unknow(got->key);
            LeaseGone(got->lease);
            continue;
        }
        // Refused or unanswered, the put may yet be applied.
        Orphan(got->key, 0, true);
        return lock::Took::Failed;
    }
    if (!resumed) {
        const TxnResult taken(answer);
        if (taken.succeeded()) {
            got->revision = taken.revision();
            return lock::Took::Taken;
        }
        if (!waits) {
            Unknow(got->key);  // never put
            const KeyValue* first = taken.first(joined);
            const KeyValue* recorded = taken.first(Reply{joined.index + 1});
            HolderRecord named;
            // As RecordedHolder: only a record that names the key holding now.
            if (first != nullptr && recorded != nullptr && ParseRecord(recorded->value, &named) &&
                named.lockKey == first->key) {
                if (holder != nullptr) *holder = named.owner;
            }
            return lock::Took::HeldElsewhere;
        }
        const KeyValue* mine = taken.first(joined);
        got->revision = mine == nullptr ? 0 : mine->createRevision;
        if (got->revision == 0) {
            Orphan(got->key, 0, true);
            return lock::Took::Failed;
        }
    }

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
    // The wait ends no earlier than asked; leaving the line and reading the
    // holder come after it, within kTidyGrace.
    const Deadline watchUntil = deadline;
    bool firstInLine = false;
    bool unanswered = false;  // the last request, as the wait ran out
    while (Clock::now() < watchUntil) {
        if (before.empty()) {
            Json answered;
            if (client_.Call("/v3/kv/txn", firstInLine ? recordUsRequest : namesUsRequest, callsUntil, &answered) !=
                CallResult::Ok) {
                // The wait ran out with the request on its way: still a
                // waiter, whose leave says whether that request made it the
                // holder.
                if (Clock::now() >= watchUntil) {
                    unanswered = true;
                    break;
                }
                Orphan(got->key, got->revision, true);
                return lock::Took::Failed;
            }
            const TxnResult found(answered);
            if (found.succeeded()) {
                return lock::Took::Taken;
            }
            // Our key gone (the lease ran out): nothing taken, nothing to
            // wait for.
            if (found.first(ours) == nullptr) {
                Unknow(got->key);
                return lock::Took::Failed;
            }
            const KeyValue* previous = found.first(predecessor);
            firstInLine = previous == nullptr;
            if (firstInLine) continue;
            before = previous->key;
            watchFrom = found.revision() + 1;
        }
        // Only the key before ours and ours are watched, so that the
        // commits of the others in line (their joins, leaves and
        // hand-overs) reach no one but the waiter behind each. Ours is
        // written again only by the holder's commit that hands the lock
        // over to us (it is next after the holder, so first once the holder
        // is gone): we hold, and the record names us already.
        bool handedOver = false;
        const WatchResult watched = client_.AwaitDeleteOrPut(before, got->key, watchFrom, watchUntil, &handedOver);
        if (watched == WatchResult::Deleted && handedOver) {
            return lock::Took::Taken;
        }
        if (watched == WatchResult::TimedOut) break;
        // Deleted without a hand-over, or the watch not kept: look again.
        before.clear();
        if (watched == WatchResult::Failed) std::this_thread::sleep_for(kRetryPause);
    }

    // Out of time. The design's callers call again at once: the place is
    // kept for them for kReturnGrace (the keep-alive thread gives it up
    // after that), and the call says who holds the lock.
    // A request left unanswered (our own record, it may be) is settled by
    // the leave below instead.
    if (waits && !unanswered) {
        got->name = name;
        got->owner = owner;
        KeepPlace(name, *got, record, before, watchFrom);
        // The name is only shown: the member asked answers it, without the
        // leader's round trip that a linearizable read costs.
        if (holder != nullptr) *holder = RecordedHolder(name, Clock::now() + kTidyGrace, true);
        return lock::Took::HeldElsewhere;
    }
    // Else leave the queue, then say who holds the lock. A key the
    // lock was handed to meanwhile (or that recorded itself first in line
    // with the answer lost) holds: it stays, and the call took the lock.
    const Deadline tidyUntil = (deadline > Clock::now() ? deadline : Clock::now()) + kTidyGrace;
    Txn leaveOnly;
    leaveOnly.If(Compare::CreatedAt(got->key, got->revision));
    leaveOnly.Then(Operation::Delete(got->key));
    Txn leave;
    leave.If(Compare::CreatedAt(got->key, got->revision)).If(Compare::ValueIs(recordKey, record));
    leave.Else(Operation::Nested(leaveOnly));
    Json left;
    if (client_.Call("/v3/kv/txn", leave.ToJson(), tidyUntil, &left) != CallResult::Ok) {
        Orphan(got->key, got->revision, true);
    } else if (TxnResult(left).succeeded()) {
        return lock::Took::Taken;
    } else {
        Unknow(got->key);
    }
    // The read has a grace of its own: a slow leave must not cost the
    // contender the holder's name.
    if (holder != nullptr) *holder = RecordedHolder(name, std::max(tidyUntil, Clock::now() + kTidyGrace));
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

Given Cluster::GiveUp(const Hold& held, HolderState state, Deadline deadline) {
    const Release released = ReleaseKey(held, state, deadline);
    if (released == Release::Unanswered) {
        Orphan(held.key, held.revision, false);
        return Given::Unanswered;
    }
    Unknow(held.key);
    return released == Release::Ours ? Given::Given : Given::Lost;
}

Cluster::Release Cluster::ReleaseKey(const Hold& held, HolderState state, Deadline deadline) {
    const HolderRecord record{state, held.key, held.name, held.owner};
    const std::string recordKey = keys_.RecordKey(held.name.data(), held.name.size());
    const std::string value = FormatRecord(record);
    const std::string folder = keys_.LockFolder(held.name.data(), held.name.size());
    const std::string end = FolderEnd(folder);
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
    // Only the holder (first in line) records how it ended or hands over: a
    // waiter's key that is given up late (an orphan) leaves the record be.
    Txn ending;
    ending.If(Compare::CreatedAfter(folder, end, held.revision - 1));
    if (nextRevision == 0) {
        ending.Then(recordEnd);
    } else {
        Txn handOver;
        handOver.If(Compare::CreatedAt(nextKey, nextRevision));
        handOver.Then(Operation::Put(recordKey, nextValue));
        handOver.Then(Operation::Touch(nextKey));
        handOver.Else(recordEnd);
        ending.Then(Operation::Nested(handOver));
    }
    Txn giveUp;
    giveUp.If(Compare::CreatedAt(held.key, held.revision));
    giveUp.Then(Operation::Delete(held.key));
    giveUp.Then(Operation::Nested(ending));
    const Reply recorded = giveUp.Else(Operation::Read(recordKey));
    Json answer;
    if (client_.Call("/v3/kv/txn", giveUp.ToJson(), deadline, &answer) != CallResult::Ok) return Release::Unanswered;
    const TxnResult gone(answer);
    if (gone.succeeded()) return Release::Ours;
    // A member that died after applying our first attempt makes the client
    // send it again, and the key is gone by then. The record's value alone
    // proves nothing (a waiter that recorded itself once our lease ended
    // writes what our hand-over would have): the commit that wrote it must
    // be the one that took our key out, which the cluster's history shows.
    const KeyValue* kv = gone.first(recorded);
    if (kv == nullptr || (kv->value != value && (nextRevision == 0 || kv->value != nextValue))) {
        return Release::NotOurs;
    }
    return HeldUntil(held, kv->modRevision, deadline) ? Release::Ours : Release::NotOurs;
}

Cluster::Release Cluster::UndoTake(const Hold& held, Deadline deadline) {
    const std::string recordKey = keys_.RecordKey(held.name.data(), held.name.size());
    Json answer;
    if (client_.Call("/v3/kv/range", Range{recordKey}.ToJson(), deadline, &answer) != CallResult::Ok) {
        return Release::Unanswered;
    }
    // The record names the key only if the take wrote it (taking a free
    // lock, or recording itself first in line) or a holder handed it over.
    const RangeResult now(answer);
    HolderRecord named;
    if (now.first() == nullptr || !ParseRecord(now.first()->value, &named) || named.lockKey != held.key ||
        named.state != HolderState::Held) {
        return Release::NotOurs;
    }
    const std::int64_t written = now.first()->modRevision;
    Json before = Range{recordKey}.ToJson();
    before["revision"] = std::to_string(written - 1);
    // A history compacted past it answers with an error: the record then
    // says the lock was released.
    if (client_.Call("/v3/kv/range", before, deadline, &answer) != CallResult::Ok) return Release::NotOurs;
    const RangeResult earlier(answer);
    // The record before: a holder that handed the lock over gave it up.
    std::string earlierValue;
    if (const KeyValue* kv = earlier.first()) {
        HolderRecord record;
        earlierValue = kv->value;
        if (ParseRecord(kv->value, &record) && record.state == HolderState::Held) {
            record.state = HolderState::Released;
            earlierValue = FormatRecord(record);
        }
    }
    Txn undo;
    undo.If(Compare::CreatedAt(held.key, held.revision)).If(Compare::ModifiedAt(recordKey, written));
    undo.Then(Operation::Delete(held.key));
    undo.Then(earlier.first() != nullptr ? Operation::Put(recordKey, earlierValue) : Operation::Delete(recordKey));
    if (client_.Call("/v3/kv/txn", undo.ToJson(), deadline, &answer) != CallResult::Ok) return Release::Unanswered;
    return TxnResult(answer).succeeded() ? Release::Ours : Release::NotOurs;
}

bool Cluster::HeldUntil(const Hold& held, std::int64_t revision, Deadline deadline) {
    // A history compacted past it answers with an error: not shown, so not
    // ours to claim.
    Json range = Range{held.key}.ToJson();
    range["revision"] = std::to_string(revision - 1);
    Json answer;
    if (client_.Call("/v3/kv/range", range, deadline, &answer) != CallResult::Ok) return false;
    const RangeResult found(answer);
    const KeyValue* kv = found.first();
    return kv != nullptr && kv->createRevision == held.revision;
}

void Cluster::Forget(const Units& name, const std::string& key) {
    std::lock_guard<std::mutex> guard(keysMutex_);
    inUse_.erase(name);
    known_.erase(key);
}

// --- Reading and unlocking what the process does not hold ---------------------------

Units Cluster::RecordedHolder(const Units& name, Deadline deadline, bool serializable) {
    LockLook look;
    if (LookAtLock(client_, keys_, name, deadline, &look, serializable) != CallResult::Ok) return {};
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

Standing Confirm(const Hold& hold, Deadline deadline) {
    Cluster* current = Current();
    return current == nullptr ? Standing::Lost : current->Confirm(hold, deadline);
}

Given GiveUp(const Hold& hold, Ending ending, Deadline deadline) {
    Cluster* current = Current();
    if (current == nullptr) return Given::Lost;
    const Given hadKey =
        current->GiveUp(hold, ending == Ending::Released ? HolderState::Released : HolderState::Abandoned, deadline);
    current->Forget(hold.name, hold.key);
    return hadKey;
}

void Forget(const Hold& hold) {
    if (Cluster* current = Current()) current->Forget(hold.name, hold.key);
}

Units ReadHolder(const Units& name, Deadline waitedUntil) {
    return Instance().RecordedHolder(name, waitedUntil + kTidyGrace);
}

lock::Gave UnlockNotHeld(const Units& name, Deadline deadline) { return Instance().UnlockNotHeld(name, deadline); }

void WhenLocksLost(void (*lost)()) noexcept { whenLost.store(lost, std::memory_order_release); }

void ProcessEnding() noexcept {
    // The object stays: its thread object names a thread that is gone, and
    // its mutexes may be held by threads that are gone too. Nothing reaches
    // the cluster from here: the lease runs out within its TTL.
    instances.Leave(CurrentProcess());
}

void WatchHolders(void (*check)()) noexcept { holdersCheck.store(check, std::memory_order_release); }

void GiveUpAbandoned(const Hold& hold, void (*done)(const Units& name)) {
    if (Cluster* current = Current()) {
        current->GiveUpLater(hold, done);
    } else {
        done(hold.name);
    }
}

std::string FailureReason() {
    const Cluster* current = Current();
    return current == nullptr ? std::string() : current->failure();
}

}  // namespace varno::cluster
