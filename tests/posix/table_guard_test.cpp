// The table's guard, where it can go wrong: a writer dying under it, a
// process stopped holding it, and a guard owned by a thread that ended
// unmarked. Each test has a namespace of its own, so what it reads in the
// table is its own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// --- A writer dying under the guard --------------------------------------

// Runs damage while holding the table's guard, in a child of fork or a
// thread of this process, which then ends without letting go of it.
bool DieHoldingTheGuard(bool process, ObjectTable& table, const std::function<void()>& damage) {
    const auto body = [&] {
        if (pthread_mutex_lock(&table.guard) != 0) return false;
        damage();
        return true;
    };
    if (process) return Passed(Spawn(body));
    bool done = false;
    std::thread([&] { done = body(); }).join();
    return done;
}

// A process or a thread dies holding the guard after leaving slots half
// written or half freed, and the bits of a process that is gone. The next
// call, whatever its name, frees every slot that is not whole and forgets
// the dead process; whole live slots stay, and the guard serves every
// process again.
// The hash and the futex bits are read by every build that opens a
// namespace, and the futex bits are the kernel's: a change to either is a
// new layout, never a clean-up.
TEST(Table, NameHashAndFutexBitsAreThoseEveryBuildShares) {
    EXPECT_EQ(Fnv(kFnvBasis, "", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv(kFnvBasis, "a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Fnv(kFnvBasis, "foobar", 6), 0x85944171f73967e8ull);
    // Units, not their bytes: one step per UTF-16 unit, as the table has always hashed.
    const platform::Utf16 name[] = {u'A', u'b', u'\u0416'};
    EXPECT_EQ(NameHash(name, 3), 0xf9bef519a010c554ull);
    EXPECT_EQ(NameHash(name, 0), kFnvBasis);
    EXPECT_EQ(platform::posix::kFutexOwnerMask, static_cast<std::uint32_t>(FUTEX_TID_MASK));
    EXPECT_EQ(platform::posix::kFutexOwnerDied, static_cast<std::uint32_t>(FUTEX_OWNER_DIED));
}

TEST(Table, WriterDyingUnderTheGuardLeavesATableTheNextCallRepairs) {
    for (const bool process : {true, false}) {
        SCOPED_TRACE(process ? "a process died" : "a thread died");
        ScopedNamespace space;
        const Text kept = UniqueName("kept");
        ASSERT_EQ(TimedLock(kept, "me").code, LockTaken);
        MappedTable table(space.table());
        const int keptSlot = SlotOf(table, kept);
        ASSERT_GE(keptSlot, 0);
        // A number no process holds: nobody registered but this one.
        constexpr std::size_t kDead = 200;
        ASSERT_FALSE(table.ByteHeld(platform::posix::ProcessLockOffset(kDead)));

        struct Damage {
            const char* label;
            // On a whole slot, its name's units and its entry.
            std::function<void(ObjectSlot&, VarnoChar*, std::uint32_t&)> apply;
        };
        const std::vector<Damage> damages = {
            {"name changed after its hash", [](ObjectSlot&, VarnoChar* name, std::uint32_t&) { name[0] ^= 1; }},
            {"entry of another hash", [](ObjectSlot&, VarnoChar*, std::uint32_t& entry) { entry ^= 2; }},
            {"length zero", [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { slot.length = 0; }},
            {"length past the longest name", [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { slot.length = 261; }},
            {"unknown kind", [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { slot.kind = 7; }},
            {"name's place past the segment's names",
             [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) {
                 slot.nameAt = platform::posix::kSegmentNameGranules - 1;
             }},
            {"whole, held by the dead process alone",
             [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { SetHolderBit(slot, kDead); }},
        };
        // High slots and granules, where no object of this test lies.
        const auto slotOf = [](std::size_t damage) { return kSegmentSlots - 1 - damage; };
        const auto granuleOf = [](std::size_t damage) {
            return platform::posix::kSegmentNameGranules - 80 * (damage + 1);
        };
        std::vector<Text> names;
        for (std::size_t i = 0; i < damages.size(); ++i) names.push_back(UniqueName("damaged"));

        ASSERT_TRUE(DieHoldingTheGuard(process, *table, [&] {
            ObjectTable& shared = *table;
            for (std::size_t i = 0; i < damages.size(); ++i) {
                std::uint32_t entry = WriteSlot(table, slotOf(i), granuleOf(i), names[i]);
                damages[i].apply(table.slot(slotOf(i)), NameIn(table, slotOf(i)), entry);
                table.slot(slotOf(i)).entry = entry;
            }
            // The dead process also had a handle to a live object.
            SetHolderBit(table.slot(keptSlot), kDead);
            shared.processIds[kDead] = 1;
        }));
        ASSERT_EQ(LiveSlots(table), 1 + damages.size());

        const Text next = UniqueName("next");
        const Answer answer = TimedLock(next, "me");
        EXPECT_EQ(answer.code, LockTaken);
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        for (std::size_t i = 0; i < damages.size(); ++i) {
            EXPECT_EQ(Entry(table, slotOf(i)), 0u) << damages[i].label;
        }
        EXPECT_EQ(SlotOf(table, kept), keptSlot);
        EXPECT_FALSE(IsHolder(table.slot(keptSlot), kDead));
        EXPECT_EQ(LiveSlots(table), 2u);  // kept and next

        // The guard is whole again: another process takes and leaves locks,
        // and the locks held before are still held.
        Peer peer;
        const Text fresh = UniqueName("fresh");
        EXPECT_EQ(PeerLockAny(peer, fresh, "peer").code, LockTaken);
        EXPECT_EQ(PeerUnlockAny(peer, fresh).code, Unlocked);
        const Answer contended = PeerLockAny(peer, kept, "peer");
        EXPECT_EQ(contended.code, LockHeldElsewhere);
        EXPECT_EQ(contended.holder, "me");
        EXPECT_EQ(TimedUnlock(kept).code, Unlocked);
        EXPECT_EQ(TimedUnlock(next).code, Unlocked);
        EXPECT_EQ(LiveSlots(table), 0u);
    }
}

// A process stopped while holding the guard (or a guard written over by
// hand) costs the others a bounded wait and a clean refusal, never a wait
// without end; once the holder is gone its death is repaired as any other.
TEST(Table, GuardHeldByAStoppedProcessIsRefusedNotWaitedForWithoutEnd) {
    ScopedNamespace space;
    const Text kept = UniqueName("kept");
    ASSERT_EQ(TimedLock(kept, "me").code, LockTaken);
    MappedTable table(space.table());
    const pid_t stopped = SpawnHoldingTheGuard(table);
    ASSERT_GT(stopped, 0);

    const Text name = UniqueName("stuck");
    // Each call within its one wait, though a Lock needs the guard for an
    // open and a create, a process new to the table for its registration
    // too, and threads of one process wait for each other's look.
    constexpr long kOneWaitMs = kWaitMs + 700;
    const Answer stuck = TimedLock(name, "me");
    EXPECT_EQ(stuck.code, ErrorCreateFailed);
    EXPECT_LT(stuck.elapsedMs, kOneWaitMs);
    EXPECT_FALSE(ReadRawValue(name).found);
    {
        std::vector<Answer> answers(3);
        std::vector<std::thread> threads;
        for (Answer& answer : answers) {
            threads.emplace_back([&answer] { answer = TimedLock(UniqueName("crowd"), "me"); });
        }
        for (std::thread& thread : threads) thread.join();
        for (const Answer& answer : answers) {
            EXPECT_EQ(answer.code, ErrorCreateFailed);
            EXPECT_LT(answer.elapsedMs, kOneWaitMs);
        }
    }
    {
        Peer peer;  // a process that has yet to register
        const Answer answer = PeerLockAny(peer, name, "peer");
        EXPECT_EQ(answer.code, ErrorCreateFailed);
        EXPECT_LT(answer.elapsedMs, kOneWaitMs);
    }
    // Given up without the guard: what is left is the object, not the lock.
    const Answer unlocked = TimedUnlock(kept);
    EXPECT_EQ(unlocked.code, Unlocked);
    EXPECT_LT(unlocked.elapsedMs, kOneWaitMs);

    KillChild(stopped);
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    Peer peer;
    EXPECT_EQ(PeerLockAny(peer, kept, "peer").code, LockTaken);
    EXPECT_EQ(PeerUnlockAny(peer, kept).code, Unlocked);
    const Answer contended = PeerLockAny(peer, name, "peer");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "me");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// --- Damage that stays ------------------------------------------------------------

// The id of a thread that has ended.
pid_t EndedThreadId() {
    pid_t id = 0;
    std::thread([&] { id = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    return id;
}

// A guard owned by a thread that ended without the kernel marking it
// abandoned (its list of robust mutexes ran through a truncated table, say)
// is recognised and repaired by the next process that waits for it. Before,
// every later Lock of any process failed after its whole wait, for good,
// until the file was removed by hand.
TEST(Table, GuardOwnedByAThreadThatEndedUnmarkedIsRepaired) {
    ScopedNamespace space;
    const Text before = UniqueName("before");
    ASSERT_EQ(TimedLock(before, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(before).code, Unlocked);
    {
        MappedTable table(space.table());
        const pid_t ended = EndedThreadId();
        __atomic_store_n(&table->guard.__data.__owner, ended, __ATOMIC_RELAXED);
        __atomic_store_n(&table->guard.__data.__lock, ended, __ATOMIC_RELEASE);
    }
    const Text name = UniqueName("after");
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    Peer peer;
    const Answer other = PeerLockAny(peer, before, "peer");
    EXPECT_EQ(other.code, LockTaken);
    EXPECT_LT(other.elapsedMs, kAtOnceMs);
    EXPECT_EQ(PeerUnlockAny(peer, before).code, Unlocked);
}


}  // namespace
}  // namespace varno::test
