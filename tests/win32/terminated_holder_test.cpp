// Holders ended by TerminateThread, whose end the DLL's entry routine is
// never told: the process still takes its full count of new locks.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varno.h"

namespace {

using LockCall = decltype(&::Lock);
using UnlockCall = decltype(&::Unlock);

// Ends 100 threads while they hold a lock, then checks that one thread can still take 64 new ones.
// The test fills a Holder for each thread, which stores its result in code, signals locked and
// blocks on never until it is terminated.
struct Holder {
    LockCall lock;
    std::wstring name;
    HANDLE locked;
    HANDLE never;
    DWORD code = ~DWORD(0);
};

DWORD WINAPI HoldForEver(void* argument) {
    auto* holder = static_cast<Holder*>(argument);
    // code is written before locked is signalled, so the test may read it once its wait returns.
    holder->code = holder->lock(1, holder->name.c_str(), L"terminated", nullptr, nullptr);
    SetEvent(holder->locked);
    WaitForSingleObject(holder->never, INFINITE);
    return 0;
}

TEST(TerminatedHolders, TheirSlotsAreReclaimedForNewLocks) {
    const HMODULE module = LoadLibraryW(L"VARNO.dll");
    ASSERT_NE(module, nullptr);
    const auto lock = reinterpret_cast<LockCall>(reinterpret_cast<void*>(GetProcAddress(module, "Lock")));
    const auto unlock = reinterpret_cast<UnlockCall>(reinterpret_cast<void*>(GetProcAddress(module, "Unlock")));
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(unlock, nullptr);
    const std::wstring base = L"terminated-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    // Manual-reset and never signalled, so the holders can leave their wait only by termination.
    const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    constexpr int kTerminated = 100;  // more than the 64 locks a process holds
    for (int i = 0; i < kTerminated; ++i) {
        Holder holder{lock, base + L"old-" + std::to_wstring(i), CreateEventW(nullptr, FALSE, FALSE, nullptr), never};
        const HANDLE thread = CreateThread(nullptr, 0, HoldForEver, &holder, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(holder.locked, 10000), WAIT_OBJECT_0);
        ASSERT_EQ(holder.code, static_cast<DWORD>(LockTaken)) << i;
        TerminateThread(thread, 1);
        // TerminateThread only starts the ending. The thread uses holder on this stack frame, so
        // it must be gone before the iteration ends.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(holder.locked);
    }
    int taken = 0;
    for (int i = 0; i < 64; ++i) {
        // The names differ and nothing is unlocked in between, so all 64 locks are held at once.
        if (lock(1, (base + L"new-" + std::to_wstring(i)).c_str(), L"new", nullptr, nullptr) == LockTaken) ++taken;
    }
    EXPECT_EQ(taken, 64);
    for (int i = 0; i < 64; ++i) unlock(1, (base + L"new-" + std::to_wstring(i)).c_str());
    CloseHandle(never);
}

}  // namespace
