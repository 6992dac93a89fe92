// Divisions: taking; giving up; what the tool and the caller read; a
// thread's end.
#include "lock/held_names.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/cluster_lock.h"
#include "cluster/process.h"
#include "common/limits.h"
#include "common/per_process.h"
#include "platform/platform.h"

namespace varno::lock {
namespace {

using cluster::Clock;
using cluster::Deadline;

constexpr auto kOneWait = std::chrono::milliseconds(kWaitMs);
// The deadline of a wait without end: far enough never to come, near enough
// that adding the backend's graces to it cannot overflow the clock.
constexpr auto kForever = std::chrono::hours(24 * 365 * 50);
// Waits on the table are taken in slices no longer than this, which any
// platform's condition variable can count.
constexpr auto kTableWaitSlice = std::chrono::hours(1);

struct HeldName {
    ClusterText name;
    std::thread::id owner;
    bool acquired = false;    // false while its owner is still taking it
    bool lost = false;        // its key was found gone: the cluster gave it away
    bool abandoning = false;  // its thread ended: the library's thread gives it up
    Deadline abandonedAt{};
    int depth = 0;
    cluster::Hold hold;
    // The owning thread's object, which tells when it ended without its
    // end being told (TerminateThread).
    platform::UniqueThread thread;
};

class HeldNames {
public:
    Took Take(const ClusterText& name, const ClusterText& owner, std::uint32_t waitMs, ClusterText* holder);
    Gave GiveUp(const ClusterText& name);
    std::int64_t FencingToken(const ClusterText& name);
    HoldOf Of(const ClusterText& name, bool confirm);
    void ThreadEnded(std::thread::id thread);
    // The library's thread gave up the abandoned hold of name.
    void Abandoned(const ClusterText& name);
    // Gives up as abandoned the names of threads found gone.
    void CheckOwners();

private:
    using Table = std::list<HeldName>;

    Table::iterator Find(const ClusterText& name) {
        return std::find_if(held_.begin(), held_.end(), [&](const HeldName& held) { return held.name == name; });
    }
    static bool Lost(const HeldName& held) { return held.lost || cluster::IsLost(held.hold); }
    Took TakeAgain(std::unique_lock<std::mutex>& table, Table::iterator entry, const ClusterText& owner);
    // A held name whose owner ended without the end being told.
    static bool OwnerGone(const HeldName& held) {
        return held.acquired && !held.abandoning && platform::ThreadEnded(held.thread.get());
    }
    // The names the process's threads hold or are taking, without those
    // the library's thread is giving up.
    std::size_t Holding() const {
        return static_cast<std::size_t>(
            std::count_if(held_.begin(), held_.end(), [](const HeldName& held) { return !held.abandoning; }));
    }
    // Hands the names of the held entries picked to the library's thread to
    // give up as abandoned (forgetting those lost already), unlocking table
    // meanwhile; false when none was picked.
    template <typename Picked>
    bool Abandon(std::unique_lock<std::mutex>& table, Picked picked);

    std::mutex mutex_;  // guards held_
    std::condition_variable changed_;
    Table held_;
};

// The table of the process's names; a child of fork holds none of its
// parent's and makes its own.
constinit PerProcess<HeldNames> tables;

HeldNames& Table() { return tables.Get(cluster::CurrentProcess()); }

void AbandonedGone(const ClusterText& name) {
    if (HeldNames* table = tables.Find(cluster::CurrentProcess())) table->Abandoned(name);
}

// Marks the names of a thread that ends holding them abandoned, as a
// mutex's would be: natively by the platform's thread-end hook. Under
// Windows that hook is the DLL's entry routine, which serves the held-lock
// table alone, and a program that links the library in has none: a
// thread_local's destructor watches there.
void EndOfThread(void*) noexcept {
    if (HeldNames* table = tables.Find(cluster::CurrentProcess())) table->ThreadEnded(std::this_thread::get_id());
}
#if defined(_WIN32)
struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() {
        if (armed) EndOfThread(nullptr);
    }
};
thread_local ThreadEnd threadEnd;
void WatchThisThread() { threadEnd.armed = true; }
#else
void WatchThisThread() { platform::WatchThreadEnd(EndOfThread, nullptr); }
#endif
thread_local bool lastUnlockFoundLoss = false;

void CheckOwnersOfTable() {
    if (HeldNames* table = tables.Find(cluster::CurrentProcess())) table->CheckOwners();
}

// --- Taking -----------------------------------------------------------------------

Took HeldNames::Take(const ClusterText& name, const ClusterText& owner, std::uint32_t waitMs, ClusterText* holder) {
    // The wait starts once the process's cluster state is made.
    if (!cluster::Usable()) return Took::Failed;
    cluster::WatchHolders(&CheckOwnersOfTable);
    const Deadline deadline =
        Clock::now() + (waitMs == kWaitForever ? Clock::duration(kForever) : std::chrono::milliseconds(waitMs));
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> table(mutex_);
    for (bool checked = false;;) {
        const auto entry = Find(name);
        if (entry == held_.end()) {
            if (Holding() < kMaxHeldLocks) break;
            // A full table may hold the names of threads that are gone.
            if (checked || !Abandon(table, &OwnerGone)) return Took::Failed;
            checked = true;
            continue;
        }
        if (OwnerGone(*entry)) {
            // Its owner, gone, can give it up no more: waited for as for
            // the end of a thread that was told.
            Abandon(table, [&](const HeldName& held) { return &held == &*entry; });
            continue;
        }
        if (entry->owner == self && entry->acquired) {
            if (!Lost(*entry)) return TakeAgain(table, entry, owner);
            cluster::Forget(entry->hold);
            held_.erase(entry);  // gone with its lease: take it anew
            break;
        }
        // A name whose holding thread ended is the process's own to give
        // up, which the library's thread does at once: waited for as the
        // end of that thread, whatever the wait.
        const Deadline until = entry->abandoning ? std::max(deadline, entry->abandonedAt + kOneWait) : deadline;
        if (Clock::now() >= until) {
            table.unlock();
            if (holder != nullptr) *holder = cluster::ReadHolder(name, deadline);
            return Took::HeldElsewhere;
        }
        changed_.wait_until(table, std::min(until, Clock::now() + kTableWaitSlice));
    }
    const auto entry = held_.emplace(held_.end());
    entry->name = name;
    entry->owner = self;
    entry->thread.reset(platform::KeepCurrentThread());
    table.unlock();

    // A shorter wait, down to none, still gives the round trips that take or
    // refuse the lock the time of one.
    const cluster::Deadlines deadlines{deadline, std::max(deadline, Clock::now() + kOneWait)};
    cluster::Hold hold;
    const Took took = cluster::Take(name, owner, deadlines, &hold, holder);

    table.lock();
    if (took == Took::Taken) {
        entry->acquired = true;
        entry->depth = 1;
        entry->hold = std::move(hold);
        WatchThisThread();
    } else {
        held_.erase(entry);
    }
    changed_.notify_all();
    return took;
}

Took HeldNames::TakeAgain(std::unique_lock<std::mutex>& table, Table::iterator entry, const ClusterText& owner) {
    cluster::Hold hold = entry->hold;
    table.unlock();
    // Only the owning thread removes its entry, so it outlives this call.
    const cluster::Recorded recorded = cluster::RecordAgain(hold, owner, Clock::now() + kOneWait);
    table.lock();
    if (recorded == cluster::Recorded::Failed) return Took::Failed;
    if (recorded == cluster::Recorded::Lost) {
        entry->lost = true;
        return Took::Failed;
    }
    ++entry->depth;
    entry->hold.owner = owner;
    return Took::Taken;
}

// --- Giving up ----------------------------------------------------------------------

Gave HeldNames::GiveUp(const ClusterText& name) {
    lastUnlockFoundLoss = false;
    if (!cluster::Usable()) return Gave::Failed;
    const Deadline deadline = Clock::now() + kOneWait;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> table(mutex_);
    auto entry = Find(name);
    if (entry != held_.end() && OwnerGone(*entry)) {
        // Given up as abandoned, which the wait below sees through.
        Abandon(table, [&](const HeldName& held) { return &held == &*entry; });
        entry = Find(name);
    }
    if (entry != held_.end() && entry->owner == self && entry->acquired) {
        // A name whose lease ran out may have had another holder since.
        Gave gave = Gave::Failed;
        if (!Lost(*entry)) {
            // The entry stays until the key is gone: the process's threads
            // share one key per name, so the next may start only then.
            const cluster::Hold hold = entry->hold;
            table.unlock();
            const cluster::Given given = cluster::GiveUp(hold, cluster::Ending::Released, deadline);
            if (given == cluster::Given::Given) gave = Gave::Released;
            lastUnlockFoundLoss = given == cluster::Given::Lost;
            table.lock();
        } else {
            cluster::Forget(entry->hold);
            lastUnlockFoundLoss = true;
        }
        held_.erase(entry);
        changed_.notify_all();
        return gave;
    }
    // Another thread of this process holds it: wait for it here.
    while ((entry = Find(name)) != held_.end()) {
        if (changed_.wait_until(table, deadline) == std::cv_status::timeout && Find(name) != held_.end()) {
            return Gave::StillHeld;
        }
    }
    table.unlock();
    return cluster::UnlockNotHeld(name, deadline);
}

// --- What the tool and the caller read -----------------------------------------------

std::int64_t HeldNames::FencingToken(const ClusterText& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto entry = Find(name);
    if (entry == held_.end() || entry->owner != std::this_thread::get_id() || !entry->acquired || Lost(*entry) ||
        OwnerGone(*entry)) {
        return 0;
    }
    return entry->hold.revision;
}

HoldOf HeldNames::Of(const ClusterText& name, bool confirm) {
    std::unique_lock<std::mutex> table(mutex_);
    const auto entry = Find(name);
    if (entry == held_.end() || entry->owner != std::this_thread::get_id() || !entry->acquired) return {};
    if (Lost(*entry)) return {Holds::Lost, 0};
    const cluster::Hold hold = entry->hold;
    if (!confirm) return {Holds::Held, hold.revision};
    table.unlock();
    // Only the owning thread, this one, removes its entry: it outlives the
    // read.
    const cluster::Standing standing = cluster::Confirm(hold, Clock::now() + kOneWait);
    table.lock();
    switch (standing) {
        case cluster::Standing::Held:
            return {Holds::Held, hold.revision};
        case cluster::Standing::Lost:
            // Kept until Unlock, which says so again; a Lock of the name
            // takes it anew.
            entry->lost = true;
            return {Holds::Lost, 0};
        case cluster::Standing::Unanswered:
            break;
    }
    return {Holds::Unknown, 0};
}

// --- A thread's end ---------------------------------------------------------------------

void HeldNames::ThreadEnded(std::thread::id thread) {
    std::unique_lock<std::mutex> table(mutex_);
    Abandon(table, [&](const HeldName& held) { return held.owner == thread && held.acquired; });
}

void HeldNames::CheckOwners() {
    std::unique_lock<std::mutex> table(mutex_);
    Abandon(table, &OwnerGone);
}

template <typename Picked>
bool HeldNames::Abandon(std::unique_lock<std::mutex>& table, Picked picked) {
    std::vector<cluster::Hold> holds;
    bool changed = false;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->abandoning || !picked(*it)) {
            ++it;
        } else if (Lost(*it)) {
            cluster::Forget(it->hold);
            it = held_.erase(it);
            changed = true;
        } else {
            // The entry stays, owned by no thread, until the library's
            // thread has given the key up: the process's other threads wait
            // for it as for a holder.
            it->owner = std::thread::id();
            it->abandoning = true;
            it->abandonedAt = Clock::now();
            it->thread.reset();
            holds.push_back(it->hold);
            ++it;
        }
    }
    if (!holds.empty()) {
        table.unlock();
        for (const cluster::Hold& hold : holds) cluster::GiveUpAbandoned(hold, &AbandonedGone);
        table.lock();
    }
    changed_.notify_all();
    return changed || !holds.empty();
}

void HeldNames::Abandoned(const ClusterText& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto entry = std::find_if(held_.begin(), held_.end(),
                                    [&](const HeldName& held) { return held.abandoning && held.name == name; });
    if (entry != held_.end()) held_.erase(entry);
    changed_.notify_all();
}

}  // namespace

Took TakeClusterLock(const ClusterText& name, const ClusterText& owner, std::uint32_t waitMs, ClusterText* holder) {
    return Table().Take(name, owner, waitMs, holder);
}

Gave GiveUpClusterLock(const ClusterText& name) { return Table().GiveUp(name); }

bool LastClusterUnlockFoundLoss() { return lastUnlockFoundLoss; }

HoldOf ClusterHoldOf(const ClusterText& name, bool confirm) {
    HeldNames* table = tables.Find(cluster::CurrentProcess());
    return table == nullptr ? HoldOf{} : table->Of(name, confirm);
}

std::int64_t ClusterFencingToken(const ClusterText& name) {
    HeldNames* table = tables.Find(cluster::CurrentProcess());
    return table == nullptr ? 0 : table->FencingToken(name);
}

}  // namespace varno::lock
