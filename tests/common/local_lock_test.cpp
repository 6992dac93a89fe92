// Lock, Acquire and Unlock beyond the state table: arguments, what is handed back and
// recorded, and the held-lock table; Check and Fence on local locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

using namespace std::chrono_literals;

// Checks what a process sees from Lock, Acquire and Unlock: the result code, the holder name
// handed back, the stored record and the length of the wait. Calls of this process go straight to
// the library or through the timed helpers, while Peer processes play the other side, because a
// thread that holds a lock takes it again and cannot contend with itself. The tests draw their
// names from the fixture, which remembers them and releases them after the body, when the peers
// local to it have already ended.
class LockTest : public ::testing::Test {
protected:
    // Runs on the thread that ran the test body, which is also the one that took most locks here;
    // ownership belongs to a thread, so another could not give them up.
    void TearDown() override {
        for (const Text& name : names_) ReleaseForGood(name);
    }
    // UniqueName makes the name differ for each call, so a test may use one tag in a loop and
    // still get separate locks.
    const Text& Name(std::string_view tag) { return names_.emplace_back(UniqueName(tag)); }

    std::deque<Text> names_;  // references to its elements stay valid
};

TEST_F(LockTest, ZeroCallerDoesNothing) {
    const Text& name = Name("nocaller");
    // An address of the test's own tells an untouched pointer from one that was set to null.
    const VarnoChar sentinel[] = {'x', 0};
    const VarnoChar* holder = sentinel;
    EXPECT_EQ(Lock(0, name.c_str(), VARNO_TEXT("owner"), nullptr, &holder), ErrorNoCaller);
    EXPECT_EQ(holder, sentinel);
    EXPECT_EQ(Unlock(0, name.c_str()), ErrorNoCaller);
    EXPECT_FALSE(ReadRawValue(name).found);
    // A second process can take the name, so the refused call left no lock behind.
    Peer peer;
    EXPECT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
}

TEST_F(LockTest, TakingAFreeLockHandsBackACopyAndRecordsTheFullValue) {
    const Text& name = Name("fresh");
    const Text owner = FromUtf8("abc");
    const VarnoChar* holder = nullptr;
    ASSERT_EQ(Lock(1, name.c_str(), owner.c_str(), nullptr, &holder), LockTaken);
    ASSERT_NE(holder, nullptr);
    // The name handed back lies in the library's own memory, so the caller may reuse its owner
    // string after the call.
    EXPECT_NE(holder, owner.c_str());
    EXPECT_EQ(ToUtf8(holder), "abc");

    const RawValue value = ReadRawValue(name);
    ASSERT_TRUE(value.found);
    EXPECT_EQ(value.type, kRegSz);
    // The record has a fixed size of 256 units of two bytes, 512 in all, however short the name
    // is. "abc" puts its letters at bytes 0, 2 and 4, low byte first, and zeros fill the rest.
    std::vector<std::uint8_t> expected(512, 0);
    expected[0] = 'a';
    expected[2] = 'b';
    expected[4] = 'c';
    EXPECT_EQ(value.bytes, expected);
}

TEST_F(LockTest, HolderNameIsTheOneBufferOfTheProcess) {
    const VarnoChar* first = nullptr;
    const VarnoChar* second = nullptr;
    ASSERT_EQ(Lock(1, Name("buffer-a").c_str(), VARNO_TEXT("one"), nullptr, &first), LockTaken);
    ASSERT_EQ(Lock(1, Name("buffer-b").c_str(), VARNO_TEXT("two"), nullptr, &second), LockTaken);
    // The second call overwrote what the first pointer shows, so "one" is gone. A caller that
    // needs a holder name for longer has to copy it before the next call.
    EXPECT_EQ(first, second);
    EXPECT_EQ(ToUtf8(first), "two");
}

TEST_F(LockTest, ContenderIsHandedAnEmptyNameWhenNothingIsRecorded) {
    const Text& name = Name("unrecorded");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    // Replaces the record while the peer goes on holding the lock: the contender is still refused
    // but finds no name to report. It gets an empty string, not a missing one.
    PlantRawValue(name, kRegSz, {});
    EXPECT_EQ(TimedLock(name, "me").holder, "");
    {
        ScopedEmptyStore empty;
        const Answer answer = TimedLock(name, "me");
        EXPECT_EQ(answer.code, LockHeldElsewhere);
        EXPECT_EQ(answer.holder, "");
    }
}

TEST_F(LockTest, HolderThatDiesLeavesTheLockToTheNextCaller) {
    const Text& survived = Name("died-abandoned");
    const Text& vanished = Name("died-absent");
    Peer keeper;
    {
        Peer holder;
        ASSERT_EQ(PeerLock(holder, survived, "holder").code, LockTaken);
        ASSERT_EQ(PeerLock(holder, vanished, "holder").code, LockTaken);
        // The keeper's open handle lets the first object outlive its holder, so the next caller
        // finds it abandoned. Nobody else has the second one open, so it disappears with the
        // process and is created anew.
        ASSERT_EQ(keeper.Ask("open " + ToUtf8(survived)), "ok");
        // Killed inside the block, so that the peer dies holding both locks and does not end in an
        // orderly way.
        holder.Kill();
    }
    for (const Text* name : {&survived, &vanished}) {
        const Answer answer = TimedLock(*name, "next");
        EXPECT_EQ(answer.code, LockTaken) << ToUtf8(*name);
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        EXPECT_EQ(ToUtf8(RecordedHolder(*name)), "next");
    }
}

TEST_F(LockTest, BadArgumentsAreRefusedWithoutSideEffects) {
    const Text empty;
    const VarnoChar* holder = nullptr;
    EXPECT_EQ(Lock(1, nullptr, VARNO_TEXT("owner"), nullptr, &holder), ErrorCreateFailed);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(Lock(1, empty.c_str(), VARNO_TEXT("owner"), nullptr, &holder), ErrorCreateFailed);
    EXPECT_EQ(holder, nullptr);
    // Unlock with no usable name has nothing to give up and reports success, where Lock reports an
    // error.
    EXPECT_EQ(Unlock(1, nullptr), Unlocked);
    EXPECT_EQ(Unlock(1, empty.c_str()), Unlocked);

    const Text& name = Name("null-owner");
    // A missing owner is no error: the lock is taken and an empty name recorded. The value itself
    // exists, which sets this apart from a lock without a record.
    ASSERT_EQ(Lock(1, name.c_str(), nullptr, nullptr, &holder), LockTaken);
    EXPECT_EQ(ToUtf8(holder), "");
    EXPECT_TRUE(ReadRawValue(name).found);
    EXPECT_EQ(RecordedHolder(name), Text());

    const Text& unreported = Name("null-holder");
    EXPECT_EQ(Lock(1, unreported.c_str(), VARNO_TEXT("owner"), nullptr, nullptr), LockTaken);
    EXPECT_EQ(ToUtf8(RecordedHolder(unreported)), "owner");
}

TEST_F(LockTest, LongOwnerNamesAreCutTo255UnitsNeverInsideASurrogatePair) {
    struct Case {
        Text owner;
        std::size_t kept;
    };
    const Text plain(300, 'p');
    // The 254 letters fill units 0 to 253, so the pair's first half is the last unit that would
    // fit. A plain cut at 255 would keep that half alone, so the whole pair goes and 254 units
    // stay.
    Text paired(254, 'q');
    paired += FromUtf8("\xF0\x9F\x94\x92");  // a pair at units 254 and 255
    paired += FromUtf8("tail");
    // 300 units are cut to 255, the pair brings the cut down to 254, and exactly 255 fit whole.
    // With its end mark a name of 255 fills the 256 units of the record.
    const Case cases[] = {{plain, 255}, {paired, 254}, {Text(255, 'r'), 255}};
    for (const Case& c : cases) {
        const Text& name = Name("long-owner");
        const VarnoChar* holder = nullptr;
        ASSERT_EQ(Lock(1, name.c_str(), c.owner.c_str(), nullptr, &holder), LockTaken);
        EXPECT_EQ(Text(holder), c.owner.substr(0, c.kept));
        EXPECT_EQ(RecordedHolder(name), c.owner.substr(0, c.kept));
    }
}

TEST_F(LockTest, NameOfAnObjectOfAnotherKindCannotBeLocked) {
    const Text& name = Name("event");
    // The name is already taken by an object that is not a lock, so creating the lock fails, and
    // neither a holder name nor a record may come of it.
    ForeignObject event(name);
    const VarnoChar* holder = nullptr;
    EXPECT_EQ(Lock(1, name.c_str(), VARNO_TEXT("owner"), nullptr, &holder), ErrorCreateFailed);
    EXPECT_EQ(holder, nullptr);
    EXPECT_FALSE(ReadRawValue(name).found);
    EXPECT_EQ(Unlock(1, name.c_str()), Unlocked);
}

// Each lock keeps its own handle: giving up one leaves the other held.
TEST_F(LockTest, UnlockGivesUpOnlyTheNamedLock) {
    const Text& first = Name("pair-first");
    const Text& second = Name("pair-second");
    ASSERT_EQ(TimedLock(first, "me").code, LockTaken);
    ASSERT_EQ(TimedLock(second, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(first).code, Unlocked);

    // The check needs another process: this thread would get the second lock again simply because
    // it already owns it.
    Peer peer;
    const Answer freed = PeerLock(peer, first, "peer");
    EXPECT_EQ(freed.code, LockTaken);
    EXPECT_LT(freed.elapsedMs, kAtOnceMs);
    const Answer kept = PeerLock(peer, second, "peer");
    EXPECT_EQ(kept.code, LockHeldElsewhere);
    EXPECT_EQ(kept.holder, "me");
}

// A full table gives the lock back rather than hold it without a handle.
TEST_F(LockTest, LockBeyondTheTableIsRefusedAndLeftFree) {
    constexpr int kCapacity = 64;
    // All 64 locks stay held at once, so this counts on a table left empty by earlier tests, which
    // is what the fixture's release of every name is for.
    for (int i = 0; i < kCapacity; ++i) ASSERT_EQ(TimedLock(Name("table"), "me").code, LockTaken) << i;
    const Text& overflow = Name("table-overflow");
    const Answer refused = TimedLock(overflow, "me");
    EXPECT_EQ(refused.code, ErrorCreateFailed);
    // No name at all, as opposed to the empty name a contender gets when nothing is recorded.
    EXPECT_EQ(refused.holder, std::nullopt);
    EXPECT_FALSE(ReadRawValue(overflow).found);

    Peer peer;
    // The peer gets it without waiting, so the refused call did not keep an ownership that nothing
    // could release later.
    const Answer other = PeerLock(peer, overflow, "peer");
    EXPECT_EQ(other.code, LockTaken);
    EXPECT_LT(other.elapsedMs, kAtOnceMs);
    // Relocking a name already in the table needs no new slot.
    EXPECT_EQ(TimedLock(names_.front(), "again").code, LockTaken);
}

// The holder keeps the handle its wait acquired through, so the object
// outlives the handles of the process it came from.
TEST_F(LockTest, LockTakenByWaitingOutlivesItsCreator) {
    const Text& name = Name("outlives");
    {
        Peer creator;
        // The creator's thread takes the lock and ends, so the object exists when this process
        // comes to it. Only the first 8 characters of the reply, the result code, are compared.
        ASSERT_EQ(creator.Ask("thread-lock " + ToUtf8(name) + " creator").substr(0, 8), "00000000");
        ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
    }
    // The creator and its handle are gone. Had this process not kept one of its own, the object
    // would have vanished too, and the contender would have created a new one and taken it.
    Peer contender;
    const Answer answer = PeerLock(contender, name, "contender");
    EXPECT_EQ(answer.code, LockHeldElsewhere);
    EXPECT_EQ(answer.holder, "me");
}

// Unlock gives up every level of ownership: creation, each further Lock of
// the same thread, and its own wait.
TEST_F(LockTest, WaiterTakesOverAsSoonAsTheHolderUnlocks) {
    const Text& name = Name("handover");
    // Three levels of ownership, and one Unlock below has to give up all of them; a single level
    // left over would keep the waiter out.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
    Peer waiter;
    // Send does not wait for the answer, so the peer blocks in its Lock while this thread goes on.
    // The pause lets it get there before the Unlock.
    waiter.Send("lock " + ToUtf8(name) + " waiter");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    const Answer answer = ParseAnswer(waiter.Reply());
    EXPECT_EQ(answer.code, LockTaken);
    // The waiter spends about 500 ms before the Unlock. Staying under 1500 shows that it was let
    // in by the release and not at the end of its own two seconds.
    EXPECT_LT(answer.elapsedMs, 1500);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "waiter");
}

TEST_F(LockTest, SecondLockOfTheSameThreadRecordsTheNewOwner) {
    const Text& name = Name("relock");
    ASSERT_EQ(TimedLock(name, "first").code, LockTaken);
    const Answer again = TimedLock(name, "second");
    EXPECT_EQ(again.code, LockTaken);
    EXPECT_LT(again.elapsedMs, kAtOnceMs);
    EXPECT_EQ(again.holder, "second");
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "second");
    // One Unlock ends both ownerships, as the peer's success proves.
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    Peer peer;
    EXPECT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
}

TEST_F(LockTest, UnlockFromAnotherThreadOfTheHoldingProcessTimesOut) {
    const Text& name = Name("other-thread");
    ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
    // Ownership belongs to the thread, not the process, so Unlock on a new thread waits its full
    // time and then reports the lock as still held.
    const Answer answer = OnNewThread([&] { return TimedUnlock(name); });
    EXPECT_EQ(answer.code, ErrorStillHeld);
    EXPECT_GE(answer.elapsedMs, kFullWaitMinMs);
}

// Acquire's wait is the caller's: none, a bounded one shorter or longer
// than Lock's, or one without end that outlasts Lock's two seconds.
TEST_F(LockTest, AcquireWaitsAsLongAsItIsAsked) {
    const Text& name = Name("acquire-wait");
    const VarnoChar* holder = nullptr;
    EXPECT_EQ(Acquire(0, name.c_str(), VARNO_TEXT("owner"), nullptr, &holder, 0), ErrorNoCaller);
    EXPECT_EQ(Acquire(1, nullptr, VARNO_TEXT("owner"), nullptr, &holder, 0), ErrorCreateFailed);
    Peer peer;
    ASSERT_EQ(PeerLock(peer, name, "holder").code, LockTaken);

    const Answer atOnce = TimedAcquire(name, "me", 0);
    EXPECT_EQ(atOnce.code, LockHeldElsewhere);
    EXPECT_LT(atOnce.elapsedMs, 500);
    EXPECT_EQ(atOnce.holder, "holder");
    const Answer bounded = TimedAcquire(name, "me", 300);
    EXPECT_EQ(bounded.code, LockHeldElsewhere);
    // The 10 ms below the asked 300 allow for rounding in the timers. The upper bound shows that
    // Lock's longer wait was not used instead.
    EXPECT_GE(bounded.elapsedMs, 290);
    EXPECT_LT(bounded.elapsedMs, kFullWaitMinMs);
    EXPECT_EQ(bounded.holder, "holder");
    // Longer than Lock's two seconds, so a wait capped at that limit would fail the lower bound.
    // There is no upper bound, since a busy machine may take longer.
    const Answer longer = TimedAcquire(name, "me", 2600);
    EXPECT_EQ(longer.code, LockHeldElsewhere);
    EXPECT_GE(longer.elapsedMs, 2590);

    // The peer took the lock and so has to release it itself; this thread only passes on the
    // command while the main one waits in Acquire, which does not touch the peer.
    std::thread release([&] {
        std::this_thread::sleep_for(2500ms);
        peer.Ask("unlock " + ToUtf8(name));
    });
    const Answer unbounded = TimedAcquire(name, "me", VARNO_INFINITE);
    release.join();
    EXPECT_EQ(unbounded.code, LockTaken);
    // The release comes after 2500 ms, counted from the start of the other thread; the 100 ms of
    // slack cover an Acquire that begins slightly later.
    EXPECT_GE(unbounded.elapsedMs, 2400);
    EXPECT_EQ(unbounded.holder, "me");
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "me");
}

// Lock is Acquire with the two seconds: both calls share one ownership.
TEST_F(LockTest, LockAndAcquireTakeTheSameLock) {
    const Text& name = Name("acquire-lock");
    ASSERT_EQ(TimedAcquire(name, "first", 0).code, LockTaken);
    const Answer again = TimedLock(name, "second");
    EXPECT_EQ(again.code, LockTaken);
    EXPECT_LT(again.elapsedMs, kAtOnceMs);
    // The lock was taken through both calls, and this one Unlock gives up both, so the peer can
    // have it.
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    Peer peer;
    EXPECT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
    const Answer refused = TimedAcquire(name, "me", 0);
    EXPECT_EQ(refused.code, LockHeldElsewhere);
    EXPECT_EQ(refused.holder, "peer");
}

// Callers racing for a new name: exactly one of them becomes the holder,
// whichever way the creations interleave.
TEST_F(LockTest, RacingCreatorsYieldOneHolder) {
    constexpr int kThreads = 6;
    const Text& name = Name("race");
    std::atomic<int> ready{0};
    std::atomic<int> taken{0}, held{0};
    std::atomic<bool> done{false};
    Peer peer;
    // Sent before the threads exist, so the peer joins the race as a seventh caller from another
    // process.
    peer.Send("lock " + ToUtf8(name) + " peer");
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Each thread counts itself in and spins until all six are there, so that their calls
            // start as close together as possible.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            // No holder name back: the threads would share one buffer.
            const std::uint32_t code = Lock(1, name.c_str(), VARNO_TEXT("thread"), nullptr, nullptr);
            (code == LockTaken ? taken : held)++;
            // Stay until everyone has answered, the peer too, so that a
            // holder thread is not reported as abandoned to anyone.
            while (!done) std::this_thread::sleep_for(1ms);
        });
    }
    // The peer's answer is collected and all six threads are counted before done is set, so every
    // caller has its result while a winning thread is still alive.
    const Answer peerAnswer = ParseAnswer(peer.Reply());
    while (taken + held < kThreads) std::this_thread::sleep_for(1ms);
    done = true;
    for (std::thread& thread : threads) thread.join();
    const int peerTook = peerAnswer.code == LockTaken ? 1 : 0;
    // If the peer wins, taken is 0 and held 6: 0 + 1 = 1 and 6 + 0 = 6. If a thread wins, taken is
    // 1 and held 5: 1 + 0 = 1 and 5 + 1 = 6.
    EXPECT_EQ(taken + peerTook, 1);
    EXPECT_EQ(held + (1 - peerTook), kThreads);
}

// Check and Fence speak of the calling thread's own hold alone. A local
// lock has no fencing token: Fence says so while it is held.
TEST_F(LockTest, CheckAndFenceAnswerForTheCallingThreadsOwnHold) {
    const Text& never = Name("check-never");
    const Text& mine = Name("check-mine");
    const Text& twice = Name("check-twice");
    const Text& given = Name("check-given");
    const Text& sibling = Name("check-sibling");
    const Text& ended = Name("check-ended");
    const Text& peers = Name("check-peers");
    ASSERT_EQ(TimedLock(mine, "me").code, LockTaken);
    ASSERT_EQ(TimedLock(twice, "me").code, LockTaken);
    ASSERT_EQ(TimedLock(twice, "me again").code, LockTaken);
    ASSERT_EQ(TimedLock(given, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(given).code, Unlocked);
    std::atomic<bool> siblingHolds{false};
    std::atomic<bool> checked{false};
    std::thread holder([&] {
        siblingHolds = TimedLock(sibling, "sibling").code == LockTaken;
        while (!checked) std::this_thread::sleep_for(1ms);
        TimedUnlock(sibling);
    });
    while (!siblingHolds) std::this_thread::sleep_for(1ms);
    // Its thread ends holding it: the slot left behind is no one's.
    ASSERT_EQ(OnNewThread([&] { return TimedLock(ended, "gone"); }).code, LockTaken);
    Peer peer;
    ASSERT_EQ(PeerLock(peer, peers, "peer").code, LockTaken);

    struct Case {
        const Text& name;
        std::uint32_t check;
        std::uint32_t fence;
    };
    const Case cases[] = {
        {never, ErrorNotHeld, ErrorNotHeld}, {mine, LockHeld, ErrorNoToken},        {twice, LockHeld, ErrorNoToken},
        {given, ErrorNotHeld, ErrorNotHeld}, {sibling, ErrorNotHeld, ErrorNotHeld}, {ended, ErrorNotHeld, ErrorNotHeld},
        {peers, ErrorNotHeld, ErrorNotHeld},
    };
    for (const Case& c : cases) {
        const Answer checkedNow = TimedCheck(c.name);
        EXPECT_EQ(checkedNow.code, c.check) << ToUtf8(c.name);
        EXPECT_LT(checkedNow.elapsedMs, kAtOnceMs) << ToUtf8(c.name);
        const Fenced fenced = FenceOf(c.name);
        EXPECT_EQ(fenced.code, c.fence) << ToUtf8(c.name);
        EXPECT_EQ(fenced.token, 0u) << ToUtf8(c.name);
    }
    checked = true;
    holder.join();

    // The arguments as Unlock takes them: no caller, no name.
    std::uint64_t token = 7;
    EXPECT_EQ(Check(0, mine.c_str()), ErrorNoCaller);
    EXPECT_EQ(Fence(0, mine.c_str(), &token), ErrorNoCaller);
    EXPECT_EQ(token, 7u);
    EXPECT_EQ(Check(1, nullptr), ErrorNotHeld);
    EXPECT_EQ(Check(1, VARNO_TEXT("")), ErrorNotHeld);
    EXPECT_EQ(Fence(1, nullptr, &token), ErrorNotHeld);
    EXPECT_EQ(Fence(1, mine.c_str(), nullptr), ErrorNoToken);
}

// Asking takes nothing and gives nothing up: the lock stays held against
// another process, once or many times asked, and Unlock frees it for good.
TEST_F(LockTest, CheckLeavesTheHoldAsItWas) {
    const Text& name = Name("check-leaves");
    ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TimedCheck(name).code, LockHeld);
        std::uint64_t token = 0;
        ASSERT_EQ(Fence(1, name.c_str(), &token), ErrorNoToken);
    }
    Peer peer;
    const Answer contended = ParseAnswer(peer.Ask("acquire " + ToUtf8(name) + " peer 0"));
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "me");
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_EQ(TimedCheck(name).code, ErrorNotHeld);
    EXPECT_EQ(ParseAnswer(peer.Ask("acquire " + ToUtf8(name) + " peer 0")).code, LockTaken);
}

}  // namespace
}  // namespace varno::test
