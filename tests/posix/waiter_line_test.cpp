// The line of waiters beside each named mutex (waiter_line.cpp), as the
// object table shows it: who moves the line on when a holder ends holding,
// and a fork while a thread is in the line for the first time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/child.h"
#include "support/platform_fixtures.h"
#include "support/table_view.h"

namespace varno::test {
namespace {

std::uint32_t Serving(const TableView::Slot& slot) { return __atomic_load_n(&slot.serving, __ATOMIC_ACQUIRE); }
std::uint32_t NextTicket(const TableView::Slot& slot) { return __atomic_load_n(&slot.nextTicket, __ATOMIC_ACQUIRE); }

// A holder that came through the line and ended holding leaves its ticket
// served, and nobody releases it to move the line on. A newcomer that takes
// the abandoned mutex out of line moves the line past it: else the next
// waiter in line would wait for a turn that never comes until the line is
// found stalled (20 ms). Structural: the line has caught up with the
// tickets given out, so the next ticket taken is served at once.
TEST(WaiterLine, NewcomerTakingAnAbandonedMutexMovesTheLineOnForTheDeadHolder) {
    struct Case {
        const char* label;
        bool throughTheLine;  // the dead holder waited in line, else it made the mutex (ticket 0)
    };
    for (const Case& dead : {Case{"the creator ended holding", false}, Case{"a waiter in line ended holding", true}}) {
        SCOPED_TRACE(dead.label);
        const Text name = UniqueName("line-dead");
        platform::MutexHandle made = nullptr;
        if (dead.throughTheLine) {
            const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
            ASSERT_NE(created.handle, nullptr);
            ASSERT_FALSE(created.existed);
            made = created.handle;
        } else {
            std::thread([&] { made = platform::CreateNamedMutex(name.c_str()).handle; }).join();  // ends holding it
            ASSERT_NE(made, nullptr);
        }
        platform::UniqueMutex handle(made);
        TableView view;
        TableView::Slot* slot = view.Find(name);
        ASSERT_NE(slot, nullptr);
        if (dead.throughTheLine) {
            std::atomic<bool> taken{false};
            std::thread waiter([&] {
                // Ends owning the mutex, handed over in its turn.
                taken = platform::WaitForMutex(handle.get(), 10000) == platform::WaitOutcome::Acquired;
            });
            while (NextTicket(*slot) != 2) std::this_thread::yield();  // the waiter is in line
            EXPECT_TRUE(platform::ReleaseMutexOnce(handle.get()));
            waiter.join();
            ASSERT_TRUE(taken.load());
        }
        const std::uint32_t deadTicket = Serving(*slot);
        ASSERT_NE(deadTicket, NextTicket(*slot));  // the dead holder's ticket, still served

        ASSERT_EQ(platform::WaitForMutex(handle.get(), 0), platform::WaitOutcome::Abandoned);
        EXPECT_NE(Serving(*slot), deadTicket);
        EXPECT_EQ(Serving(*slot), NextTicket(*slot));
        EXPECT_TRUE(platform::ReleaseMutexOnce(handle.get()));
        EXPECT_EQ(Serving(*slot), NextTicket(*slot));
    }
}

// A holder's mutex, made by the calling thread (which owns it), and the
// slot that the table shows for it.
struct HeldLine {
    Text name;
    platform::UniqueMutex handle;
    TableView view;
    TableView::Slot* slot = nullptr;

    explicit HeldLine(const char* prefix) : name(UniqueName(prefix)) {
        const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
        handle.reset(created.handle);
        slot = handle.get() != nullptr && !created.existed ? view.Find(name) : nullptr;
    }
};

void WaitForTickets(const TableView::Slot& slot, std::uint32_t tickets) {
    while (NextTicket(slot) != tickets) std::this_thread::yield();
}

// Waits that ran out, without end, never hold the line up: neither try-locks
// (a wait of no time, which takes no ticket at all), nor waiters whose
// whole wait ran out and who never came back (their places are passed once
// the return grace is over). Before, the line remembered the last 8 tickets
// given up and passed one forgotten ticket a 20 ms stall: after 150 of them
// a waiter with a 1.5 s wait was told "held" though the lock was free.
TEST(WaiterLine, WaitsThatRanOutNeverHoldTheLineUp) {
    struct Case {
        const char* label;
        std::uint32_t giveUpMs;  // each earlier wait's
        int waits;
    };
    for (const Case& earlier : {Case{"300 try-locks", 0, 300}, Case{"150 waits of 10 ms, in turn", 10, 150},
                                Case{"200 waits of 300 ms at once", 300, 200}}) {
        SCOPED_TRACE(earlier.label);
        HeldLine line("line-gave-up");
        ASSERT_NE(line.slot, nullptr);
        const std::uint32_t ticketsBefore = NextTicket(*line.slot);
        if (earlier.giveUpMs == 300) {
            std::vector<std::thread> waiters;
            std::atomic<int> ranOut{0};
            for (int i = 0; i < earlier.waits; ++i) {
                waiters.emplace_back([&] {
                    if (platform::WaitForMutex(line.handle.get(), earlier.giveUpMs) == platform::WaitOutcome::TimedOut) {
                        ++ranOut;
                    }
                });
            }
            for (std::thread& waiter : waiters) waiter.join();
            EXPECT_EQ(ranOut.load(), earlier.waits);
        } else {
            for (int i = 0; i < earlier.waits; ++i) {
                std::thread([&] {
                    EXPECT_EQ(platform::WaitForMutex(line.handle.get(), earlier.giveUpMs),
                              platform::WaitOutcome::TimedOut);
                }).join();
            }
        }
        if (earlier.giveUpMs == 0) {
            EXPECT_EQ(NextTicket(*line.slot), ticketsBefore) << "a try-lock took a place in the line";
        }
        std::atomic<int> outcome{-1};
        std::thread late([&] {
            outcome = static_cast<int>(platform::WaitForMutex(line.handle.get(), 1500));
            if (outcome == static_cast<int>(platform::WaitOutcome::Acquired)) platform::ReleaseMutexOnce(line.handle.get());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(platform::ReleaseMutexOnce(line.handle.get()));
        late.join();
        EXPECT_EQ(outcome.load(), static_cast<int>(platform::WaitOutcome::Acquired));
    }
}

// A waiter whose wait ran out and that waits again at once, from the same
// thread, comes back to its place in the line, ahead of a waiter that came
// after it (as the design's clients do, calling Lock again after its 2 s).
// Before, it went to the back of the line, behind every later waiter.
TEST(WaiterLine, WaiterComingBackWithinTheGraceKeepsItsPlace) {
    HeldLine line("line-return");
    ASSERT_NE(line.slot, nullptr);
    const std::uint32_t first = NextTicket(*line.slot);
    std::atomic<int> order{0};
    std::atomic<int> returnerTurn{0}, laterTurn{0};
    std::atomic<bool> ranOut{false}, returned{false};
    std::thread returner([&] {
        ranOut = platform::WaitForMutex(line.handle.get(), 300) == platform::WaitOutcome::TimedOut;
        returned = true;
        if (platform::WaitForMutex(line.handle.get(), 10000) == platform::WaitOutcome::Acquired) {
            returnerTurn = ++order;
            platform::ReleaseMutexOnce(line.handle.get());
        }
    });
    WaitForTickets(*line.slot, first + 1);
    std::thread later([&] {
        if (platform::WaitForMutex(line.handle.get(), 10000) == platform::WaitOutcome::Acquired) {
            laterTurn = ++order;
            platform::ReleaseMutexOnce(line.handle.get());
        }
    });
    WaitForTickets(*line.slot, first + 2);
    while (!returned) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back in its wait
    ASSERT_TRUE(platform::ReleaseMutexOnce(line.handle.get()));
    returner.join();
    later.join();
    EXPECT_TRUE(ranOut.load());
    EXPECT_EQ(returnerTurn.load(), 1);
    EXPECT_EQ(laterTurn.load(), 2);
    EXPECT_EQ(NextTicket(*line.slot), first + 2) << "the returner took a second ticket";
}

// A place kept for a waiter that does not come back holds the lock's hand-
// over up for at most the grace: the waiter behind it gets the lock.
TEST(WaiterLine, PlaceNotTakenAgainIsPassedOnceTheGraceIsOver) {
    HeldLine line("line-absent");
    ASSERT_NE(line.slot, nullptr);
    const std::uint32_t first = NextTicket(*line.slot);
    std::thread absent([&] { EXPECT_EQ(platform::WaitForMutex(line.handle.get(), 200), platform::WaitOutcome::TimedOut); });
    WaitForTickets(*line.slot, first + 1);
    std::atomic<int> outcome{-1};
    std::thread behind([&] {
        outcome = static_cast<int>(platform::WaitForMutex(line.handle.get(), 5000));
        if (outcome == static_cast<int>(platform::WaitOutcome::Acquired)) platform::ReleaseMutexOnce(line.handle.get());
    });
    WaitForTickets(*line.slot, first + 2);
    absent.join();  // ran out; keeps its place, and never comes back
    ASSERT_TRUE(platform::ReleaseMutexOnce(line.handle.get()));
    behind.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(platform::WaitOutcome::Acquired));
    EXPECT_EQ(Serving(*line.slot), NextTicket(*line.slot));  // the absent one's place passed, and the line empty
}

// A fork while another thread waits in a line for the first time in its
// process: the child's own first wait in a line completes. What a line
// needed to count once per process (how many waiters watch) was counted on
// first use, behind a once-flag that the fork could copy half-taken; the
// child then waited on it for ever. Each attempt forks a process that has
// not waited in a line yet (this test's own process has not, run on its own
// as CTest runs it), whose thread takes a ticket while its main thread
// holds the mutex and forks at once; the grandchild's short wait takes
// a ticket too, and a watchdog ends it if it hangs.
TEST(WaiterLine, ChildOfAForkDuringAFirstWaitInLineCompletesItsOwnWait) {
    constexpr int kAttempts = 500;
    const Text name = UniqueName("line-fork");
    int hung = 0, failed = 0;
    for (int attempt = 0; attempt < kAttempts && hung == 0; ++attempt) {
        const pid_t process = fork();
        if (process == 0) {
            const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
            if (created.handle == nullptr || created.existed) _exit(2);
            TableView view;
            TableView::Slot* slot = view.Find(name);
            if (slot == nullptr) _exit(2);
            const std::uint32_t first = NextTicket(*slot);
            std::thread waiter([&] {
                if (platform::WaitForMutex(created.handle, 1000) == platform::WaitOutcome::Acquired) {
                    platform::ReleaseMutexOnce(created.handle);
                }
            });
            while (NextTicket(*slot) == first) {
            }
            const pid_t child = fork();
            if (child == 0) {
                alarm(2);  // a child that hangs ends by SIGALRM
                const platform::MutexHandle own = platform::OpenNamedMutex(name.c_str());
                _exit(own != nullptr && platform::WaitForMutex(own, 1) == platform::WaitOutcome::TimedOut ? 0 : 1);
            }
            int status = 0;
            const bool reaped = child > 0 && waitpid(child, &status, 0) == child;
            platform::ReleaseMutexOnce(created.handle);
            waiter.join();
            platform::CloseMutex(created.handle);
            _exit(!reaped ? 2 : WIFSIGNALED(status) ? 3 : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        }
        ASSERT_GT(process, 0);
        int status = 0;
        ASSERT_EQ(waitpid(process, &status, 0), process);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace varno::test
