// The line of waiters beside each named mutex (waiter_line.cpp), as the
// object table shows it: who moves the line on when a holder ends holding.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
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

}  // namespace
}  // namespace varno::test
