// Lock, Acquire, Unlock, Check and Fence take no memory from the heap: this program replaces the
// allocator and counts what is asked of it while the calls run. A program
// of its own, so the count sees nothing but the library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "support/lock_calls.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

void Count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
    Count();
    return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    Count();
    *memory = __libc_memalign(alignment, size);
    return *memory != nullptr ? 0 : ENOMEM;
}
void free(void* memory) { __libc_free(memory); }
}

namespace varno::test {
namespace {

// Counts the allocations made between its construction and Stop().
class AllocationCount {
public:
    AllocationCount() {
        allocations = 0;
        counting = true;
    }
    ~AllocationCount() { counting = false; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    int Stop() {
        counting = false;
        return allocations;
    }
};

// The count sees what a shared library allocates, as the library's calls
// would be seen.
TEST(Allocation, CountSeesAllocationsInSharedLibraries) {
    AllocationCount count;
    const std::string text(1000, 'x');  // allocated by libstdc++.so
    EXPECT_GE(count.Stop(), 1);
    EXPECT_EQ(text.size(), 1000u);
}

// Every path of both calls, the first call in the process among them:
// create, take again under another owner (a write in place), find held
// elsewhere (reading the store), a name stored under a hashed file name,
// give up, and give up what is not held.
TEST(Allocation, LockAndUnlockAllocateNothing) {
    const Text mine = UniqueName("mine");
    const Text theirs = UniqueName("theirs");
    const Text absent = UniqueName("absent");
    const Text longName = UniqueName("long") + Text(110, u'\u0250');
    Peer peer;
    ASSERT_EQ(PeerLock(peer, theirs, "peer").code, LockTaken);
    const VarnoChar* holder = nullptr;
    std::uint32_t codes[8] = {};

    AllocationCount count;
    codes[0] = Lock(1, mine.c_str(), VARNO_TEXT("me"), nullptr, &holder);
    codes[1] = Lock(1, mine.c_str(), VARNO_TEXT("me again"), nullptr, &holder);
    codes[2] = Lock(1, theirs.c_str(), VARNO_TEXT("me"), nullptr, &holder);
    codes[3] = Lock(1, longName.c_str(), VARNO_TEXT("me"), nullptr, &holder);
    codes[4] = Unlock(1, longName.c_str());
    codes[5] = Unlock(1, mine.c_str());
    codes[6] = Unlock(1, theirs.c_str());
    codes[7] = Unlock(1, absent.c_str());
    EXPECT_EQ(count.Stop(), 0);

    const std::uint32_t expected[8] = {LockTaken, LockTaken, LockHeldElsewhere, LockTaken,
                                       Unlocked,  Unlocked,  ErrorStillHeld,    Unlocked};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], expected[i]) << "call " << i;
}

// Acquire's paths, each wait among them: none, bounded, and without end
// on a lock this thread takes again.
TEST(Allocation, AcquireAllocatesNothing) {
    const Text mine = UniqueName("acquire-mine");
    const Text theirs = UniqueName("acquire-theirs");
    Peer peer;
    ASSERT_EQ(PeerLock(peer, theirs, "peer").code, LockTaken);
    const VarnoChar* holder = nullptr;
    std::uint32_t codes[5] = {};

    AllocationCount count;
    codes[0] = Acquire(1, mine.c_str(), VARNO_TEXT("me"), nullptr, &holder, 0);
    codes[1] = Acquire(1, mine.c_str(), VARNO_TEXT("me again"), nullptr, &holder, VARNO_INFINITE);
    codes[2] = Acquire(1, theirs.c_str(), VARNO_TEXT("me"), nullptr, &holder, 0);
    codes[3] = Acquire(1, theirs.c_str(), VARNO_TEXT("me"), nullptr, &holder, 50);
    codes[4] = Unlock(1, mine.c_str());
    EXPECT_EQ(count.Stop(), 0);

    const std::uint32_t expected[5] = {LockTaken, LockTaken, LockHeldElsewhere, LockHeldElsewhere, Unlocked};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(codes[i], expected[i]) << "call " << i;
}

// Check and Fence on a lock held, one held elsewhere and one never taken.
TEST(Allocation, CheckAndFenceAllocateNothing) {
    const Text mine = UniqueName("check-mine");
    const Text theirs = UniqueName("check-theirs");
    const Text absent = UniqueName("check-absent");
    Peer peer;
    ASSERT_EQ(PeerLock(peer, theirs, "peer").code, LockTaken);
    const VarnoChar* holder = nullptr;
    ASSERT_EQ(Lock(1, mine.c_str(), VARNO_TEXT("me"), nullptr, &holder), LockTaken);
    std::uint64_t token = 1;
    std::uint32_t codes[6] = {};
    AllocationCount count;
    codes[0] = Check(1, mine.c_str());
    codes[1] = Check(1, theirs.c_str());
    codes[2] = Check(1, absent.c_str());
    codes[3] = Fence(1, mine.c_str(), &token);
    codes[4] = Fence(1, theirs.c_str(), &token);
    codes[5] = Fence(1, absent.c_str(), &token);
    EXPECT_EQ(count.Stop(), 0);
    EXPECT_EQ(Unlock(1, mine.c_str()), Unlocked);

    const std::uint32_t expected[6] = {LockHeld, ErrorNotHeld, ErrorNotHeld, ErrorNoToken, ErrorNotHeld, ErrorNotHeld};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], expected[i]) << "call " << i;
}

}  // namespace
}  // namespace varno::test
