// Threads that end holding a lock leave it abandoned, for the next acquirer
// to be told, without using up the process: it still holds its full count
// of locks afterwards.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/lock_calls.h"

namespace varno::test {
namespace {

using LockCall = decltype(&::Lock);
using UnlockCall = decltype(&::Unlock);

struct Calls {
    LockCall lock = nullptr;
    UnlockCall unlock = nullptr;
};

// Under Windows the suite links the library in, which no entry routine tells
// of a thread's end: the case goes through the built DLL, as clients do.
Calls LibraryCalls() {
#if defined(_WIN32)
    const HMODULE module = LoadLibraryW(L"VARNO.dll");
    if (module == nullptr) return {};
    return {reinterpret_cast<LockCall>(reinterpret_cast<void*>(GetProcAddress(module, "Lock"))),
            reinterpret_cast<UnlockCall>(reinterpret_cast<void*>(GetProcAddress(module, "Unlock")))};
#else
    return {&::Lock, &::Unlock};
#endif
}

Text Numbered(const Text& base, std::size_t i) { return base + FromUtf8("-" + std::to_string(i)); }

TEST(ThreadEnd, ThreadsEndingHoldingLeaveTheirLocksAbandonedAndTheProcessWhole) {
    const Calls calls = LibraryCalls();
    ASSERT_NE(calls.lock, nullptr);
    ASSERT_NE(calls.unlock, nullptr);
    constexpr std::size_t kEnded = 80;  // more than the 64 locks a process holds
    const Text ended = UniqueName("ended-holding");
    for (std::size_t i = 0; i < kEnded; ++i) {
        std::uint32_t code = ~0u;
        std::thread([&] {
            code = calls.lock(1, Numbered(ended, i).c_str(), VARNO_TEXT("ended"), nullptr, nullptr);
        }).join();
        ASSERT_EQ(code, LockTaken) << "thread " << i;
    }

    // The last to end is abandoned, its object kept: another thread's
    // Unlock is told so, and frees it.
    EXPECT_EQ(calls.unlock(1, Numbered(ended, kEnded - 1).c_str()), ErrorAbandoned);
    EXPECT_EQ(calls.unlock(1, Numbered(ended, kEnded - 1).c_str()), Unlocked);

    // The process still holds its full count, and not one more.
    const Text held = UniqueName("held-after");
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(calls.lock(1, Numbered(held, i).c_str(), VARNO_TEXT("main"), nullptr, nullptr), LockTaken)
            << "lock " << i;
    }
    EXPECT_EQ(calls.lock(1, Numbered(held, 64).c_str(), VARNO_TEXT("main"), nullptr, nullptr), ErrorCreateFailed);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(calls.unlock(1, Numbered(held, i).c_str()), Unlocked);

    // Every lock an ended thread held is free to another process at once.
    Peer peer;
    for (std::size_t i = 0; i < kEnded; ++i) {
        const Answer taken = PeerLock(peer, Numbered(ended, i), "peer");
        EXPECT_EQ(taken.code, LockTaken) << "lock " << i;
        EXPECT_LT(taken.elapsedMs, kAtOnceMs);
        EXPECT_EQ(PeerUnlock(peer, Numbered(ended, i)).code, Unlocked);
    }
}

}  // namespace
}  // namespace varno::test
