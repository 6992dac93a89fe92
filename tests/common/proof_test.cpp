// The locks under load and under faults: many processes at one name, many
// threads at names of their own, and holders killed at random moments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr int kProcesses = 8;  // Wine's process start is slow
constexpr int kTurns = 25;
#else
constexpr int kProcesses = 16;
constexpr int kTurns = 40;
#endif

Text PathText(const fs::path& path) {
#if defined(_WIN32)
    return path.wstring();
#else
    return FromUtf8(path.string());
#endif
}

fs::path FreshFolder(const Text& name) {
    const fs::path folder = fs::temp_directory_path() / fs::path(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Each process adds one to a shared counter, M times, with a pause between
// reading and writing: any two holders at once would lose an addition.
TEST(Proof, ProcessesTakeTurnsWithoutOverlap) {
    const Text name = UniqueName("counter");
    const fs::path folder = FreshFolder(name);
    std::ofstream(folder / "counter") << 0;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kProcesses; ++i) peers.push_back(std::make_unique<Peer>());
    for (auto& peer : peers) {
        peer->Send("count " + ToToken(name) + " " + ToToken(PathText(folder)) + " " + std::to_string(kTurns));
    }
    for (auto& peer : peers) EXPECT_EQ(peer->Reply(), "done 0");
    int count = -1;
    std::ifstream(folder / "counter") >> count;
    EXPECT_EQ(count, kProcesses * kTurns);
    fs::remove_all(folder);
}

// Threads take and give up names of their own, two at a time, all at once:
// every call succeeds and the held-lock table ends up empty, with all its
// slots free again.
TEST(Proof, ThreadsAtTheirOwnNamesKeepTheHeldLockTableWhole) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Text first = UniqueName("thread-" + std::to_string(t) + "-a");
            const Text second = UniqueName("thread-" + std::to_string(t) + "-b");
            for (int round = 0; round < kRounds; ++round) {
                const bool ok = Lock(1, first.c_str(), VARNO_TEXT("t"), nullptr, nullptr) == LockTaken &&
                                Lock(1, second.c_str(), VARNO_TEXT("t"), nullptr, nullptr) == LockTaken &&
                                Unlock(1, first.c_str()) == Unlocked && Unlock(1, second.c_str()) == Unlocked;
                if (!ok) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);

    std::vector<Text> fill;
    for (int i = 0; i < 64; ++i) {
        fill.push_back(UniqueName("fill"));
        EXPECT_EQ(Lock(1, fill.back().c_str(), VARNO_TEXT("t"), nullptr, nullptr), LockTaken) << i;
    }
    for (const Text& name : fill) EXPECT_EQ(Unlock(1, name.c_str()), Unlocked);
}

// Threads of one process taking turns at one name: whoever takes it holds
// a live object, never one whose last handle another thread's Unlock has
// just closed.
TEST(Proof, ThreadsSharingANameAlwaysHoldALiveObject) {
    constexpr int kThreads = 4;
    constexpr int kTurnsEach = 2000;
    const Text name = UniqueName("shared");
    std::atomic<int> turns{0}, dead{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int turn = 0; turn < kTurnsEach;) {
                if (Lock(1, name.c_str(), VARNO_TEXT("t"), nullptr, nullptr) != LockTaken) continue;
                if (platform::InspectNamedMutex(name.c_str()) != platform::MutexState::Held) ++dead;
                Unlock(1, name.c_str());
                ++turns;
                ++turn;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(turns, kThreads * kTurnsEach);
    EXPECT_EQ(dead, 0);
}

// A holder killed at a random moment of taking, holding, recording and
// giving up: the next Lock elsewhere takes the lock within one wait, the
// record reads as one whole name, and the new holder is the only one.
TEST(Proof, HoldersKilledAtRandomMomentsLeaveOneHolderAndAWholeRecord) {
    constexpr int kRounds = 100;
    const Text name = UniqueName("killed");
    std::mt19937 random(5);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string first = "first-" + std::to_string(round);
        const std::string second = "second-" + std::to_string(round);
        {
            Peer holder;
#if defined(_WIN32)
            // Every fifth holder is a thread that ends without unlocking.
            if (round % 5 == 4) {
                ASSERT_EQ(holder.Ask("thread-lock " + ToToken(name) + " " + first).substr(0, 8), "00000000");
            } else
#endif
            {
                ASSERT_EQ(holder.Ask("churn " + ToToken(name) + " " + first + " " + second), "started");
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
            holder.Kill();
        }
        const std::string recorded = ToUtf8(RecordedHolder(name));
        EXPECT_TRUE(recorded == first || recorded == second || recorded == "me" || recorded.empty()) << recorded;

        const Answer next = TimedLock(name, "me");
        EXPECT_EQ(next.code, LockTaken);
        EXPECT_LT(next.elapsedMs, kFullWaitMinMs);
        EXPECT_EQ(ToUtf8(RecordedHolder(name)), "me");
        if (round % 10 == 0) {
            Peer contender;
            const Answer other = PeerLock(contender, name, "contender");
            EXPECT_EQ(other.code, LockHeldElsewhere);
            EXPECT_EQ(other.holder, "me");
        }
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    }
}

}  // namespace
}  // namespace varno::test
