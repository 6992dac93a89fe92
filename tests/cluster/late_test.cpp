// Cluster mode when a request arrives after its call gave up on it, and when
// a holder stalls past its lease. A link in front of a real member holds one
// request past the library's deadline and then delivers it: whatever the
// late request finds, it must neither free a lock that a call of its
// process holds now, nor take one that no call of its process knows of.
// A program of its own, with a cluster of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "cluster/cluster_records.h"
#include "cluster/relay.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

constexpr auto kTtl = std::chrono::seconds(2);  // VARNO_CLUSTER_TTL of the run
// A transaction that deletes a key: a give-up, a leave, an orphan's removal.
const std::string kDelete = "request_delete_range";
// A transaction that puts a key: a take (or a join).
const std::string kPut = "request_put";

// A peer whose only member is the link's.
class LatePeer {
public:
    LatePeer() : link_(TheCluster().Url(0)) {
        const std::string urls = std::getenv("VARNO_CLUSTER");
        setenv("VARNO_CLUSTER", link_.Url().c_str(), 1);
        peer_ = std::make_unique<Peer>();
        setenv("VARNO_CLUSTER", urls.c_str(), 1);
    }
    Peer& peer() { return *peer_; }
    Relay& link() { return link_; }

private:
    Relay link_;
    std::unique_ptr<Peer> peer_;
};

// Until timeout, Lock of name from this process; the last answer.
Answer LockWithin(const Text& name, const std::string& owner, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    Answer answer;
    do {
        answer = TimedAcquire(name, owner, 300);
    } while (answer.code != LockTaken && std::chrono::steady_clock::now() < until);
    return answer;
}

// An Unlock whose transaction arrives after the call said it failed, once
// the process took the lock again, must not free it.
TEST(ClusterLateRequests, ALateGiveUpFreesNoLaterHold) {
    LatePeer late;
    const Text name = UniqueName("late-give-up");
    ASSERT_EQ(PeerLock(late.peer(), name, "first").code, LockTaken);
    late.link().HoldNext(kDelete);
    EXPECT_EQ(PeerUnlock(late.peer(), name).code, ErrorCreateFailed);
    ASSERT_TRUE(late.link().Holding());
    const Answer again = PeerLock(late.peer(), name, "first");
    ASSERT_EQ(again.code, LockTaken) << again.elapsedMs << " ms";
    EXPECT_LT(again.elapsedMs, kAtOnceMs);
    ASSERT_TRUE(late.link().Deliver());
    Peer other;
    const Answer refused = PeerLock(other, name, "second");
    EXPECT_EQ(refused.code, LockHeldElsewhere);
    EXPECT_EQ(refused.holder, "first");
    EXPECT_EQ(PeerUnlock(late.peer(), name).code, Unlocked);
    EXPECT_EQ(PeerLock(other, name, "second").code, LockTaken);
    EXPECT_EQ(PeerUnlock(other, name).code, Unlocked);
}

// A waiter's leave that arrives late (after the place kept for its return
// was given up), once the lock was handed to its key and the process took
// the lock again, must not free it.
TEST(ClusterLateRequests, ALateLeaveFreesNoLaterHold) {
    LatePeer late;
    Peer holder;
    const Text name = UniqueName("late-leave");
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    late.link().HoldNext(kDelete);
    const Answer waited = ParseAnswer(late.peer().Ask("acquire " + ToUtf8(name) + " waiter 500"));
    EXPECT_EQ(waited.code, LockHeldElsewhere);
    // The place is kept for the caller's return, then left.
    for (const auto start = std::chrono::steady_clock::now();
         !late.link().Holding() && std::chrono::steady_clock::now() - start < 2 * kTtl;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(late.link().Holding());
    EXPECT_EQ(PeerUnlock(holder, name).code, Unlocked);  // to the waiter's key, still in line
    const Answer again = PeerLock(late.peer(), name, "waiter");
    ASSERT_EQ(again.code, LockTaken) << again.elapsedMs << " ms";
    ASSERT_TRUE(late.link().Deliver());
    const Answer refused = PeerLock(holder, name, "holder");
    EXPECT_EQ(refused.code, LockHeldElsewhere);
    EXPECT_EQ(refused.holder, "waiter");
    EXPECT_EQ(PeerUnlock(late.peer(), name).code, Unlocked);
}

// A take that arrives after its Lock failed makes a key that no call of the
// process knows: the process finds it among its lease's keys and takes it
// out, so the lock does not stay held by nobody until the process ends, and
// puts back the record it replaced: a Lock that failed leaves no holder, no
// record and no abandonment.
TEST(ClusterLateRequests, ALateTakeHoldsNoLock) {
    LatePeer late;
    const Text name = UniqueName("late-take");
    ASSERT_EQ(TimedLock(name, "earlier").code, LockTaken);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    late.link().HoldNext(kPut);
    EXPECT_EQ(PeerLock(late.peer(), name, "late").code, ErrorCreateFailed);
    ASSERT_TRUE(late.link().Holding());
    // Past the keep-alive's tidy-up of what the failed call may have left.
    std::this_thread::sleep_for(kTtl);
    ASSERT_TRUE(late.link().Deliver());
    // Gone within a renewal or two, with the record as it was before.
    for (const auto start = std::chrono::steady_clock::now();
         !LockFolderKeys(name).empty() && std::chrono::steady_clock::now() - start < 2 * kTtl;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(LockFolderKeys(name).empty());
    const auto record = ReadRecord(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, cluster::HolderState::Released);
    EXPECT_EQ(ToUtf8(record->owner), "earlier");
    const Answer taken = LockWithin(name, "next", 2 * kTtl);
    EXPECT_EQ(taken.code, LockTaken) << "held by " << taken.holder.value_or("-");
    EXPECT_EQ(RecordedOwner(name), "next");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// A waiter whose wait runs out with its request on the way (a slow link, a
// member that answers late) answers that the lock is held, naming the
// holder, within its wait and the tidy-up's grace; not that the cluster
// failed. It leaves nothing in the line.
TEST(ClusterLateRequests, AWaitThatRunsOutMidRequestAnswersHeldByTheHolder) {
    LatePeer late;
    Peer holder;
    const Text name = UniqueName("mid-request");
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    late.link().HoldNext("\"target\":\"VALUE\"");  // the waiter's look at the line
    const Answer waited = PeerLock(late.peer(), name, "waiter");
    EXPECT_EQ(waited.code, LockHeldElsewhere);
    EXPECT_EQ(waited.holder, "holder");
    EXPECT_LT(waited.elapsedMs, 2000 + 500);
    EXPECT_TRUE(late.link().Holding());
    late.link().Deliver();
    EXPECT_EQ(LockFolderKeys(name).size(), 1u);
    EXPECT_EQ(PeerUnlock(holder, name).code, Unlocked);
    EXPECT_TRUE(LockFolderKeys(name).empty());
}

// A holder stalled past its lease while the next waiter took the lock and
// still holds it: its Unlock must say the lock was lost, though the record
// reads what its own hand-over would have written.
TEST(ClusterLateRequests, AHolderStalledPastItsLeaseIsToldItLostTheLock) {
    Peer holder;
    const Text name = UniqueName("stalled");
    ASSERT_EQ(PeerLock(holder, name, "stalled").code, LockTaken);
    holder.Pause();
    const Answer taken = TimedAcquire(name, "next", 4 * 1000);
    EXPECT_EQ(taken.code, LockTaken);
    // Asked before it runs again, so that its Unlock starts before its
    // keep-alive can find the lease gone.
    holder.Send("unlock " + ToUtf8(name));
    holder.Resume();
    EXPECT_EQ(ParseAnswer(holder.Reply()).code, ErrorCreateFailed);
    EXPECT_EQ(RecordedOwner(name), "next");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// A Check whose read the cluster does not answer says so at the end of its
// wait, neither held nor lost, and leaves the hold as it was.
TEST(ClusterLateRequests, ACheckTheClusterDoesNotAnswerSaysItIsNotKnown) {
    LatePeer late;
    const Text name = UniqueName("late-check");
    ASSERT_EQ(PeerLock(late.peer(), name, "holder").code, LockTaken);
    late.link().HoldNext("keys_only");  // the read of Check alone, once the lock is held
    const Answer unknown = PeerCheck(late.peer(), name);
    EXPECT_EQ(unknown.code, ErrorNotKnown);
    EXPECT_GE(unknown.elapsedMs, kFullWaitMinMs);
    ASSERT_TRUE(late.link().Holding());
    ASSERT_TRUE(late.link().Deliver());
    EXPECT_EQ(PeerCheck(late.peer(), name).code, LockHeld);
    EXPECT_EQ(PeerFence(late.peer(), name).code, LockHeld);
    EXPECT_EQ(PeerUnlock(late.peer(), name).code, Unlocked);
}

// A holder stalled past its lease is told by Check, before its Unlock and
// before its keep-alive can find the lease gone, that it lost the lock to
// the one that took it meanwhile; stalled for less than its lease, it is
// told it still holds it.
TEST(ClusterLateRequests, AHolderStalledPastItsLeaseIsToldByCheckBeforeUnlock) {
    Peer holder;
    const Text name = UniqueName("stalled-check");
    ASSERT_EQ(PeerLock(holder, name, "stalled").code, LockTaken);
    const Fenced before = PeerFence(holder, name);
    ASSERT_EQ(before.code, LockHeld);
    holder.Pause();
    std::this_thread::sleep_for(kTtl / 4);
    holder.Send("check " + ToUtf8(name));
    holder.Resume();
    EXPECT_EQ(ParseAnswer(holder.Reply()).code, LockHeld) << "stalled for a quarter of its lease";

    holder.Pause();
    const Answer taken = TimedAcquire(name, "next", 4 * 1000);
    ASSERT_EQ(taken.code, LockTaken);
    const Fenced next = FenceOf(name);
    EXPECT_GT(next.token, before.token);
    // Asked before it runs again, so that the Check starts before its
    // keep-alive can find the lease gone.
    holder.Send("check " + ToUtf8(name));
    holder.Resume();
    EXPECT_EQ(ParseAnswer(holder.Reply()).code, ErrorLockLost);
    EXPECT_EQ(PeerFence(holder, name).code, ErrorLockLost);
    EXPECT_EQ(PeerUnlock(holder, name).code, ErrorCreateFailed);
    EXPECT_EQ(RecordedOwner(name), "next");
    EXPECT_EQ(TimedCheck(name).code, LockHeld);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
