// The tool over the table: which refusal it met, and a wait it ends at once.
// Each test has a namespace of its own, so what it reads in the table is its
// own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {


// The tool says which refusal it met, in that refusal's own words, and
// retries one that may pass within --wait, for a lock as for a look; when
// the cause goes meanwhile, the lock is taken. Before, a busy guard, a
// name claimed elsewhere and every registration taken all printed one
// sentence that named none of them.
TEST(Table, ToolNamesEachRefusalThatMayPassAndRetriesItWithinItsWait) {
    using Clock = std::chrono::steady_clock;
    struct Cause {
        const char* label;
        const char* said;
        bool refusesALook;  // a name nobody made is free to a look, claimed or not
        // Brings the cause about for name; what it returns ends it.
        std::function<std::function<void()>(const ScopedNamespace&, const Text&)> provoke;
    };
    const Cause causes[] = {
        {"the guard held by a stopped process", "the namespace's table stayed busy for the whole wait", true,
         [](const ScopedNamespace& space, const Text&) -> std::function<void()> {
             auto table = std::make_shared<MappedTable>(space.table());
             int toParent[2];
             if (pipe2(toParent, O_CLOEXEC) != 0) return {};
             const pid_t stopped = Spawn([&] {
                 if (pthread_mutex_lock(&(*table)->guard) != 0 || write(toParent[1], "y", 1) != 1) return false;
                 pause();
                 return false;
             });
             char byte = 0;
             const bool held = ReadFromChild(stopped, toParent[0], &byte, 1);
             close(toParent[0]);
             close(toParent[1]);
             if (!held) return {};
             return [table, stopped] { KillChild(stopped); };
         }},
        {"the name's claim held elsewhere", "another process is making or ending the lock of that name", false,
         [](const ScopedNamespace& space, const Text& name) -> std::function<void()> {
             const std::uint64_t hash = NameHash(name.data(), name.size());
             auto claim = std::make_shared<ForeignClaim>(space, hash);
             if (!claim->held()) return {};
             return [claim]() mutable { claim.reset(); };
         }},
        {"every registration taken", "too many processes use the namespace at once (4,096 at most)", true,
         [](const ScopedNamespace& space, const Text&) -> std::function<void()> {
             auto registrations = std::make_shared<HeldBytes>(space.table(), platform::posix::ProcessLockOffset(0),
                                                              static_cast<off_t>(kTableProcesses));
             if (!registrations->held()) return {};
             return [registrations]() mutable { registrations.reset(); };
         }},
    };
    for (const Cause& cause : causes) {
        SCOPED_TRACE(cause.label);
        ScopedNamespace space;
        {
            Peer maker;  // makes the table and the claims file, and is gone
            ASSERT_EQ(PeerLockAny(maker, UniqueName("made"), "maker").code, LockTaken);
            maker.Kill();
        }
        const Text name = UniqueName("refused");
        const std::string lock = ToUtf8(name);
        std::function<void()> end = cause.provoke(space, name);
        ASSERT_TRUE(end);

        const auto [once, onceSaid] = RunTool({"run", "-n", lock, "--", "true"});
        EXPECT_EQ(once, 70);
        EXPECT_NE(onceSaid.find(cause.said), std::string::npos) << onceSaid;

        // Tried again until the wait ran out, then told.
        Clock::time_point started = Clock::now();
        const auto [waited, waitedSaid] = RunTool({"run", "--wait", "1.5", lock, "--", "true"});
        EXPECT_EQ(waited, 70);
        EXPECT_NE(waitedSaid.find(cause.said), std::string::npos) << waitedSaid;
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1400));

        started = Clock::now();
        const auto [looked, lookedSaid] = RunTool({"wait", "--wait", "1.5", lock});
        if (cause.refusesALook) {
            EXPECT_EQ(looked, 70);
            EXPECT_NE(lookedSaid.find(cause.said), std::string::npos) << lookedSaid;
            EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1400));
        } else {
            EXPECT_EQ(looked, 0) << lookedSaid;
        }

        // The cause gone within the wait: the lock is taken.
        std::thread ender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            end();
        });
        const auto [taken, takenSaid] = RunTool({"run", "--wait", "30", lock, "--", "true"});
        ender.join();
        EXPECT_EQ(taken, 0) << takenSaid;
    }
}

// A name another kind of object has stays refused however long one waits:
// the tool says so and ends even a long wait at once. Before, the general
// sentence was tried again for the whole wait.
TEST(Table, ToolEndsTheWaitAtOnceForANameOfAnotherKind) {
    ScopedNamespace space;
    const Text name = UniqueName("foreign");
    const ForeignObject foreign(name);
    const auto started = std::chrono::steady_clock::now();
    const auto [status, said] = RunTool({"run", "--wait", "30", ToUtf8(name), "--", "true"});
    EXPECT_EQ(status, 70);
    EXPECT_NE(said.find("the name is used by another kind of object than a lock; choose another name"),
              std::string::npos)
        << said;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

}  // namespace
}  // namespace varno::test
