// A child of fork is a new process: it starts with no handles and holding no
// locks, and nothing it does with what it inherited touches the parent's.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/child.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;

// The child may close every handle it inherited: the parent's object stays,
// held by the parent, and the child's own handle to it counts as one more.
TEST(Fork, ChildClosingInheritedHandlesLeavesTheParentsObject) {
    const Text name = UniqueName("fork-close");
    const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
    ASSERT_NE(created.handle, nullptr);
    ASSERT_FALSE(created.existed);

    EXPECT_TRUE(Passed(Spawn([&] {
        platform::CloseMutex(created.handle);
        const platform::MutexHandle own = platform::OpenNamedMutex(name.c_str());
        if (own == nullptr) return false;
        const bool heldByParent = platform::WaitForMutex(own, 0) == platform::WaitOutcome::TimedOut &&
                                  platform::InspectNamedMutex(name.c_str()) == platform::MutexState::Held;
        platform::CloseMutex(own);
        return heldByParent;
    })));
    EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Held);

    // A child that keeps running holds nothing of the parent's: the
    // parent's last close still removes the object.
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t waiting = Spawn([&] {
        char byte = 0;
        return read(toChild[0], &byte, 1) == 1;
    });
    EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
    platform::CloseMutex(created.handle);
    EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent);
    EXPECT_EQ(write(toChild[1], "x", 1), 1);
    EXPECT_TRUE(Passed(waiting));
    close(toChild[0]);
    close(toChild[1]);
}

// A handle inherited over fork is inert in the child: no wait, no release.
TEST(Fork, InheritedHandleTakesNothingInTheChild) {
    const Text name = UniqueName("fork-inert");
    const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
    ASSERT_NE(created.handle, nullptr);
    ASSERT_TRUE(platform::ReleaseMutexOnce(created.handle));
    EXPECT_TRUE(Passed(Spawn([&] {
        return platform::WaitForMutex(created.handle, 0) == platform::WaitOutcome::Failed &&
               !platform::ReleaseMutexOnce(created.handle);
    })));
    EXPECT_EQ(platform::WaitForMutex(created.handle, 0), platform::WaitOutcome::Acquired);
    EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
    platform::CloseMutex(created.handle);
}

// The whole story through Lock and Unlock: the parent takes a lock and
// forks; the child cannot take it while the parent holds it; once the parent
// gives it up the child takes it, and then nobody else can.
TEST(Fork, ChildIsANewProcessToLockAndUnlock) {
    const Text name = UniqueName("fork-lock");
    ASSERT_EQ(TimedLock(name, "parent").code, LockTaken);
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = Spawn([&] {
        if (Lock(1, name.c_str(), u"child", nullptr, nullptr) != LockHeldElsewhere) return false;
        char byte = 0;
        if (write(toParent[1], "x", 1) != 1 || read(toChild[0], &byte, 1) != 1) return false;
        if (Lock(1, name.c_str(), u"child", nullptr, nullptr) != LockTaken) return false;
        if (write(toParent[1], "y", 1) != 1 || read(toChild[0], &byte, 1) != 1) return false;
        return Unlock(1, name.c_str()) == Unlocked;
    });
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_EQ(write(toChild[1], "x", 1), 1);
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    {
        Peer other;
        const Answer answer = PeerLock(other, name, "other");
        EXPECT_EQ(answer.code, LockHeldElsewhere);
        EXPECT_EQ(answer.holder, "child");
    }
    EXPECT_EQ(write(toChild[1], "x", 1), 1);
    EXPECT_TRUE(Passed(child));
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A server that takes a lock, then forks workers that take turns at another
// one, adding to a counter: the workers exclude each other, and the parent's
// lock is whole when they are done.
TEST(Fork, PreforkedWorkersExcludeEachOtherAndLeaveTheParentsLock) {
    const Text held = UniqueName("prefork-held");
    const Text shared = UniqueName("prefork-shared");
    ASSERT_EQ(TimedLock(held, "server").code, LockTaken);
    const fs::path folder = fs::temp_directory_path() / ToUtf8(UniqueName("prefork"));
    fs::create_directories(folder);
    std::ofstream(folder / "counter") << 0;
    constexpr int kWorkers = 4, kTurns = 25;
    std::vector<pid_t> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(Spawn([&] {
            int overlaps = 0;
            for (int turn = 0; turn < kTurns;) {
                const std::uint32_t code = Lock(1, shared.c_str(), u"worker", nullptr, nullptr);
                if (code == LockHeldElsewhere) continue;
                if (code != LockTaken) return false;
                if (!fs::create_directory(folder / "inside")) ++overlaps;
                int value = -1;
                std::ifstream(folder / "counter") >> value;
                usleep(100);
                std::ofstream(folder / "counter", std::ios::trunc) << value + 1;
                fs::remove(folder / "inside");
                if (Unlock(1, shared.c_str()) != Unlocked) return false;
                ++turn;
            }
            return overlaps == 0;
        }));
    }
    for (pid_t worker : workers) EXPECT_TRUE(Passed(worker));
    int total = -1;
    std::ifstream(folder / "counter") >> total;
    EXPECT_EQ(total, kWorkers * kTurns);
    fs::remove_all(folder);

    EXPECT_EQ(platform::InspectNamedMutex(held.c_str()), platform::MutexState::Held);
    Peer other;
    EXPECT_EQ(PeerLock(other, held, "other").code, LockHeldElsewhere);
    EXPECT_EQ(TimedUnlock(held).code, Unlocked);
    const Answer after = PeerLock(other, held, "other");
    EXPECT_EQ(after.code, LockTaken);
    EXPECT_LT(after.elapsedMs, kAtOnceMs);
    EXPECT_EQ(PeerUnlock(other, held).code, Unlocked);
}

// The processors of this process's threads, cut to two for the scope: the
// fork races below are measured, and must hold, on a machine of two.
class OnTwoProcessors {
public:
    OnTwoProcessors() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        }
        sched_setaffinity(0, sizeof two, &two);
    }
    ~OnTwoProcessors() { sched_setaffinity(0, sizeof before_, &before_); }
    OnTwoProcessors(const OnTwoProcessors&) = delete;
    OnTwoProcessors& operator=(const OnTwoProcessors&) = delete;

private:
    cpu_set_t before_{};
};

// A fork while other threads are inside Lock and Unlock: whatever they held
// of the library's own state at the copy, the child's first Lock and Unlock
// complete (a watchdog ends a child that hangs). Each busy thread keeps
// locks of long names that differ only at their end, so that each look-up
// in the held-lock table takes a while, as in a process holding many.
TEST(Fork, ChildCompletesItsCallsWhileOtherThreadsLockAndUnlock) {
    const OnTwoProcessors twoProcessors;
    constexpr int kThreads = 6, kKeptPerThread = 9;
    // A sanitizer makes each fork many times dearer: fewer of them keep the
    // run well inside its time on two processors shared with other suites,
    // while the plain build's run keeps the odds of meeting the race.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kForks = 500;
#else
    constexpr int kForks = 1500;
#endif
    Text prefix = UniqueName("fork-busy");
    prefix.resize(250, u'x');
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < kThreads; ++t) {
        busy.emplace_back([&, t] {
            std::vector<Text> kept;
            for (int k = 0; k < kKeptPerThread; ++k) {
                kept.push_back(prefix + FromUtf8("-" + std::to_string(t) + "-" + std::to_string(k)));
                if (Lock(1, kept.back().c_str(), u"busy", nullptr, nullptr) != LockTaken) ++failures;
            }
            const Text turn = prefix + FromUtf8("-" + std::to_string(t) + "-turn");
            ++ready;
            while (!stop.load()) {
                if (Lock(1, turn.c_str(), u"busy", nullptr, nullptr) != LockTaken) ++failures;
                if (Unlock(1, turn.c_str()) != Unlocked) ++failures;
            }
            for (const Text& name : kept) Unlock(1, name.c_str());
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();

    int hung = 0, failed = 0;
    for (int i = 0; i < kForks; ++i) {
        const Text own = UniqueName("fork-child");
        const pid_t child = fork();
        if (child == 0) {
            alarm(3);  // a child that hangs ends by SIGALRM
            const bool done =
                Lock(1, own.c_str(), u"child", nullptr, nullptr) == LockTaken && Unlock(1, own.c_str()) == Unlocked;
            _exit(done ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status))
            ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
        if (hung > 0) break;  // one is enough, and each costs the watchdog's time
    }
    stop = true;
    for (std::thread& thread : busy) thread.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(failures.load(), 0);
}

// Each lock the parent holds keeps a handle, and so takes an entry of the
// process's handle table; the child closes its inert copies, so that it
// (and each generation of forks after it) has the parent's entries to use.
TEST(Fork, ChildClosesTheHandlesOfItsParentsLocks) {
    const Text probe = UniqueName("fork-probe");
    const platform::CreatedMutex created = platform::CreateNamedMutex(probe.c_str());
    ASSERT_NE(created.handle, nullptr);
    ASSERT_TRUE(platform::ReleaseMutexOnce(created.handle));
    // How many more handles this process can open.
    const auto room = [&] {
        std::vector<platform::MutexHandle> opened;
        while (opened.size() < 4096) {
            const platform::MutexHandle handle = platform::OpenNamedMutex(probe.c_str());
            if (handle == nullptr) break;
            opened.push_back(handle);
        }
        for (const platform::MutexHandle handle : opened) platform::CloseMutex(handle);
        return opened.size();
    };
    constexpr std::size_t kHeld = 64;
    std::vector<Text> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
        held.push_back(UniqueName("fork-handles"));
        ASSERT_EQ(Lock(1, held.back().c_str(), u"parent", nullptr, nullptr), LockTaken) << i;
    }
    const std::size_t parentRoom = room();
    ASSERT_GT(parentRoom, 0u);
    EXPECT_TRUE(Passed(Spawn([&] { return room() == parentRoom + kHeld; })));
    for (const Text& name : held) EXPECT_EQ(Unlock(1, name.c_str()), Unlocked);
    platform::CloseMutex(created.handle);
}

}  // namespace
}  // namespace varno::test
