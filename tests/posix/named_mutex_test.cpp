// The posix named mutexes over the table: processes taking turns on a name,
// and a wait of no time and why a call is refused. Each test has a namespace
// of its own, so what it reads in the table is its own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// --- Hand-overs ----------------------------------------------------------------

// Processes taking turns on one name, each holding it 2 ms and pausing 2 ms:
// a released lock goes to the longest waiter, so none is told "held" while
// the lock is free half the time, and the turns are shared out evenly (the
// benchmark's B5 measures the same loop against flock).
TEST(Table, ProcessesTakingTurnsAreServedInTheOrderTheyCame) {
    ScopedNamespace space;
    const Text name = UniqueName("turns");
    constexpr int kProcesses = 12;
    struct Count {
        long turns = 0;
        long held = 0;
    };
    int reports[2];
    ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(Spawn([&] {
            Count count;
            while (std::chrono::steady_clock::now() < end) {
                const std::uint32_t code = Lock(1, name.c_str(), u"turns", nullptr, nullptr);
                if (code == LockHeldElsewhere) ++count.held;
                if (code == LockTaken) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    if (Unlock(1, name.c_str()) != Unlocked) return false;
                    ++count.turns;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return write(reports[1], &count, sizeof count) == static_cast<ssize_t>(sizeof count);
        }));
    }
    close(reports[1]);
    std::vector<Count> counts;
    Count count;
    while (read(reports[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count)) counts.push_back(count);
    close(reports[0]);
    for (const pid_t child : children) EXPECT_TRUE(Passed(child));
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kProcesses));
    long fewest = counts[0].turns, most = 0, held = 0;
    for (const Count& c : counts) {
        fewest = std::min(fewest, c.turns);
        most = std::max(most, c.turns);
        held += c.held;
    }
    EXPECT_EQ(held, 0);
    EXPECT_GT(fewest, 0);
    // Loose, for a loaded machine: an unfair lock gives some three times
    // the turns of others in this loop.
    EXPECT_LE(most, 2 * fewest) << fewest << " to " << most;
}

// --- A wait of no time, and why a call is refused -----------------------------------

// A wait of no time answers at once whatever refuses the call, and the
// platform says which refusal it was (for the tool's messages). Before, an
// Acquire(..., 0) waited the table's whole wait (2 s) for a guard held by a
// stopped process, and the second an ending process is given for a name
// whose claim another process held; every refusal looked alike.
TEST(Table, WaitOfNoTimeAnswersAtOnceAndSaysWhyItWasRefused) {
    ScopedNamespace space;
    const Text name = UniqueName("refused");
    {
        SCOPED_TRACE("every registration taken");
        {
            Peer maker;  // makes the table, and is gone
            ASSERT_EQ(PeerLockAny(maker, UniqueName("made"), "maker").code, LockTaken);
            maker.Kill();
        }
        HeldBytes registrations(space.table(), platform::posix::ProcessLockOffset(0),
                                static_cast<off_t>(kTableProcesses));
        ASSERT_TRUE(registrations.held());
        EXPECT_EQ(TimedAcquire(name, "me", 0).code, ErrorCreateFailed);
        EXPECT_EQ(platform::LastRefusal(), platform::Refusal::Processes);
    }
    Register();
    {
        SCOPED_TRACE("the name's claim held elsewhere");
        const std::uint64_t hash = NameHash(name.data(), name.size());
        const ForeignClaim claim(space, hash);
        ASSERT_TRUE(claim.held());
        const Answer refused = TimedAcquire(name, "me", 0);
        EXPECT_EQ(refused.code, ErrorCreateFailed);
        EXPECT_EQ(platform::LastRefusal(), platform::Refusal::ClaimedElsewhere);
        EXPECT_LT(refused.elapsedMs, 500);
    }
    {
        SCOPED_TRACE("a name no object may have");
        EXPECT_EQ(TimedAcquire(FromUtf8("a\\b"), "me", 0).code, ErrorCreateFailed);
        EXPECT_EQ(platform::LastRefusal(), platform::Refusal::Name);
    }
    {
        SCOPED_TRACE("the guard held by a stopped process");
        MappedTable table(space.table());
        const pid_t stopped = SpawnHoldingTheGuard(table);
        ASSERT_GT(stopped, 0);
        const Answer refused = TimedAcquire(name, "me", 0);
        EXPECT_EQ(refused.code, ErrorCreateFailed);
        EXPECT_EQ(platform::LastRefusal(), platform::Refusal::Busy);
        EXPECT_LT(refused.elapsedMs, 500);
        KillChild(stopped);
    }
    const Answer taken = TimedAcquire(name, "me", 0);
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_EQ(platform::LastRefusal(), platform::Refusal::None);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
