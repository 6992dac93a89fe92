// The claims on names in the claims file: a claim of an ending process, the
// file gone or replaced, claims among many names held, the levels of the
// file, holders beyond a slot's own and claims under a number taken again.
// Each test has a namespace of its own, so what it reads in the table is its
// own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// A process that is ending still holds its claims for a while after the
// kernel has handed on the guard it died holding (and its mutexes): its files
// close last. A Lock that makes one of its names anew in that while, woken by
// the death, waits for the claim instead of failing at once. The ending
// process is played by a child holding the claim alone for a moment.
TEST(Table, NameStillClaimedByAnEndingProcessIsWaitedForNotRefused) {
    ScopedNamespace space;
    Register();
    const Text name = UniqueName("ending");
    int toParent[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    const pid_t ending = Spawn([&] {
        const ForeignClaim claim(space, NameHash(name.data(), name.size()));
        if (!claim.held() || write(toParent[1], "y", 1) != 1) return false;
        usleep(300 * 1000);
        return true;
    });
    char byte = 0;
    ASSERT_TRUE(ReadFromChild(ending, toParent[0], &byte, 1));
    close(toParent[0]);
    close(toParent[1]);

    const Answer answer = TimedLock(name, "me");
    EXPECT_EQ(answer.code, LockTaken) << std::hex << answer.code;
    EXPECT_LT(answer.elapsedMs, kWaitMs);
    EXPECT_TRUE(Passed(ending));
    EXPECT_TRUE(Claimed(space, NameHash(name.data(), name.size())));
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// --- The claims file gone or replaced ---------------------------------------------

// The claims file removed (or another file put in its place) while the
// table's processes hold their bytes in it: a process that comes then finds
// no byte of the holders beyond a slot's own, and must not free the slot on
// that word. Before, it freed it and made the name anew, and was told
// LockTaken while a waiter beyond the slot's own holders, which took the
// abandoned lock once the others were killed, held it. Once none of those
// processes is left, a new file serves.
TEST(Table, ClaimsFileGoneWhileInUseNeverFreesASlot) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another file in its place" : "removed");
        ScopedNamespace space;
        const Text name = UniqueName("claims-gone");
        Peer holder;
        ASSERT_EQ(PeerLockAny(holder, name, "holder").code, LockTaken);
        std::vector<std::unique_ptr<Peer>> openers;
        for (std::size_t i = 1; i < platform::posix::kInlineHolders; ++i) {
            openers.push_back(std::make_unique<Peer>());
            ASSERT_EQ(openers.back()->Ask("open " + ToToken(name)), "ok");
        }
        {
            MappedTable table(space.table());
            const int slot = SlotOf(table, name);
            ASSERT_GE(slot, 0);
            EXPECT_EQ(table.slot(slot).overflow, 0);
        }
        // Beyond the slot's own holders: waits, holding the slot's byte.
        Peer beyond;
        beyond.Send("acquire " + ToToken(name) + " beyond 20000");
        {
            MappedTable table(space.table());
            const int slot = SlotOf(table, name);
            ASSERT_GE(slot, 0);
            while (__atomic_load_n(&table.slot(slot).overflow, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in its wait
        const fs::path claims = space.folder() / platform::posix::kClaimsFileName;
        fs::remove(claims);
        if (replaced) std::ofstream(claims).close();
        holder.Kill();
        for (auto& opener : openers) opener->Kill();
        const Answer taken = ParseAnswer(beyond.Reply());
        ASSERT_EQ(taken.code, LockTaken);

        EXPECT_EQ(TimedLock(name, "me").code, ErrorCreateFailed);
        EXPECT_EQ(TimedAcquire(name, "me", 0).code, ErrorCreateFailed);
        EXPECT_EQ(PeerUnlockAny(beyond, name).code, Unlocked);
        beyond.Kill();
        // Nobody holds anything in the old file now.
        EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
        Peer after;
        EXPECT_EQ(PeerLockAny(after, name, "after").code, LockHeldElsewhere);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(PeerLockAny(after, name, "after").code, LockTaken);
    }
}

// --- Claims among many names held ------------------------------------------------

// The byte-range locks the kernel records on the file at path, from
// /proc/locks, whose lines name a file by device and inode.
std::size_t LocksOnFile(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::size_t count = 0;
    for (std::string line; std::getline(locks, line);) {
        if (line.find(id) != std::string::npos) ++count;
    }
    return count;
}

// The kernel looks through a file's whole record of byte-range locks at
// each call, under the table's guard for a new name: a name's claim that is
// such a lock makes every Lock and Unlock of the namespace cost more with
// each name held (98 to 370 times an empty namespace's at 100,000 names).
// Claims are words of the claims file instead: a thousand names owned here
// and by a peer leave the kernel's records as they were with none, the
// claims are seen, and they go with their names.
TEST(Table, NamesHeldByTheThousandAddNothingToTheKernelsRecordOfLocks) {
    ScopedNamespace space;
    Register();
    const fs::path claims = space.folder() / platform::posix::kClaimsFileName;
    const std::size_t claimsBefore = LocksOnFile(claims);
    const std::size_t tableBefore = LocksOnFile(space.table());
    EXPECT_EQ(claimsBefore, 0u);
    constexpr int kNames = 1000;  // as many handles as this process may have, near enough
    std::vector<Text> names;
    std::vector<platform::UniqueMutex> held;
    for (int i = 0; i < kNames; ++i) {
        names.push_back(UniqueName("many-" + std::to_string(i)));
        const platform::CreatedMutex created = platform::CreateNamedMutex(names.back().c_str());
        ASSERT_NE(created.handle, nullptr) << i;
        ASSERT_FALSE(created.existed);
        held.emplace_back(created.handle);
    }
    Peer peer;
    const Text peers = UniqueName("peers");
    ASSERT_EQ(PeerLockAny(peer, peers, "peer").code, LockTaken);
    // Holders beyond a slot's own: five more processes with a handle to one
    // of the names.
    std::vector<std::unique_ptr<Peer>> openers;
    for (std::size_t i = 0; i < platform::posix::kInlineHolders + 1; ++i) {
        openers.push_back(std::make_unique<Peer>());
        ASSERT_EQ(openers.back()->Ask("open " + ToToken(names[3])), "ok");
    }
    {
        MappedTable table(space.table());
        const int slot = SlotOf(table, names[3]);
        ASSERT_GE(slot, 0);
        EXPECT_NE(table.slot(slot).overflow, 0);
    }
    EXPECT_EQ(LocksOnFile(claims), claimsBefore);
    // The peers' registrations alone.
    EXPECT_EQ(LocksOnFile(space.table()), tableBefore + 1 + openers.size());
    for (const Text& name : {names.front(), names[kNames / 2], names.back(), peers}) {
        EXPECT_TRUE(Claimed(space, NameHash(name.data(), name.size()))) << ToUtf8(name);
    }
    // Held here: the peer is told so, and no claim of it is left behind.
    const Answer refused = PeerLockAny(peer, names[7], "peer");
    EXPECT_EQ(refused.code, LockHeldElsewhere);
    EXPECT_EQ(LocksOnFile(claims), claimsBefore);

    for (platform::UniqueMutex& handle : held) EXPECT_TRUE(platform::ReleaseMutexOnce(handle.get()));
    held.clear();
    EXPECT_EQ(PeerUnlockAny(peer, peers).code, Unlocked);
    EXPECT_EQ(LocksOnFile(claims), claimsBefore);
    for (const Text& name : {names.front(), names.back(), peers}) {
        EXPECT_FALSE(Claimed(space, NameHash(name.data(), name.size()))) << ToUtf8(name);
    }
    EXPECT_EQ(PeerLockAny(peer, names[7], "peer").code, LockTaken);
    EXPECT_EQ(PeerUnlockAny(peer, names[7]).code, Unlocked);
}

// Sets the claims file's count of levels, its blocks given for `given` of
// them, as a process that adds levels leaves it (or, counted past them, as
// damage would).
bool SetClaimLevels(const ScopedNamespace& space, std::size_t counted, std::size_t given) {
    const fs::path path = space.folder() / platform::posix::kClaimsFileName;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool set = fd >= 0 && fallocate(fd, 0, 0, static_cast<off_t>(platform::posix::ClaimsFileBytes(given))) == 0;
    if (set) {
        void* memory = mmap(nullptr, platform::posix::kClaimsHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        set = memory != MAP_FAILED;
        if (set) {
            __atomic_store_n(&static_cast<platform::posix::ClaimsHeader*>(memory)->levels,
                             static_cast<std::uint32_t>(counted), __ATOMIC_RELEASE);
            munmap(memory, platform::posix::kClaimsHeaderBytes);
        }
    }
    if (fd >= 0) close(fd);
    return set;
}

// The levels of the claims file: a process looks for a name's claim in
// every level the file is counted to have, those another process added
// after it mapped the file among them, and no further than the file holds
// (a count past it, which only damage makes, would otherwise end the
// process with SIGBUS). Its own claims go into the newest level.
TEST(Table, ClaimsAreLookedForInEveryLevelAndNoFurtherThanTheFileHolds) {
    struct Case {
        const char* label;
        std::size_t counted;
        std::size_t given;
        std::size_t claimedIn;
    };
    const Case cases[] = {
        {"a claim in a level another process added", 2, 2, 1},
        {"a claim in the first level, after another was added", 3, 3, 0},
        {"levels counted past the file: those it holds", 7, 2, 1},
    };
    for (const Case& level : cases) {
        SCOPED_TRACE(level.label);
        ScopedNamespace space;
        Register();
        ASSERT_TRUE(SetClaimLevels(space, level.counted, level.given));
        const Text name = UniqueName("levels");
        const std::uint64_t hash = NameHash(name.data(), name.size());
        {
            const ForeignClaim claim(space, hash, level.claimedIn);
            ASSERT_TRUE(claim.held());
            const Answer refused = TimedAcquire(name, "me", 0);
            EXPECT_EQ(refused.code, ErrorCreateFailed);
            EXPECT_EQ(platform::LastRefusal(), platform::Refusal::ClaimedElsewhere);
        }
        // The name's word, given back, serves it again where it lies; a name
        // with none goes into the newest level.
        const Text fresh = UniqueName("fresh");
        const std::uint64_t freshHash = NameHash(fresh.data(), fresh.size());
        ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
        ASSERT_EQ(TimedLock(fresh, "me").code, LockTaken);
        const MappedClaims claims(space.folder() / platform::posix::kClaimsFileName);
        ASSERT_EQ(claims.levels(), level.given);
        const auto claimedIn = [&](std::uint64_t of, std::size_t in) {
            bool found = false;
            claims.Run(of, in, [&](std::size_t at) {
                const std::uint64_t word = claims.load(in, at);
                found = found || (platform::posix::KeyOf(word) == platform::posix::ClaimKey(of) &&
                                  platform::posix::ClaimantOf(word) != 0);
            });
            return found;
        };
        EXPECT_TRUE(claimedIn(hash, level.claimedIn));
        EXPECT_TRUE(claimedIn(freshHash, level.given - 1));
        EXPECT_TRUE(Claimed(space, hash));
        EXPECT_TRUE(Claimed(space, freshHash));
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(TimedUnlock(fresh).code, Unlocked);
        EXPECT_FALSE(Claimed(space, hash));
        EXPECT_FALSE(Claimed(space, freshHash));
    }
}

// The first registration held other than number except, or -1.
int RegisteredBesides(const MappedTable& table, int except) {
    for (std::size_t process = 0; process < kTableProcesses; ++process) {
        if (static_cast<int>(process) != except && table.ByteHeld(platform::posix::ProcessLockOffset(process))) {
            return static_cast<int>(process);
        }
    }
    return -1;
}

// Holders beyond the few a slot names keep its object as those do, however
// they end: it lives while one of them has a handle, and is gone once the
// last one is killed.
TEST(Table, HoldersBeyondASlotsOwnKeepItsObjectUntilTheLastIsGone) {
    ScopedNamespace space;
    Register();
    const Text name = UniqueName("beyond");
    const auto exists = [&] { return platform::UniqueMutex(platform::OpenNamedMutex(name.c_str())).get() != nullptr; };
    Peer maker;
    ASSERT_EQ(PeerLockAny(maker, name, "maker").code, LockTaken);
    std::vector<std::unique_ptr<Peer>> openers;
    for (std::size_t i = 0; i < platform::posix::kInlineHolders + 2; ++i) {
        openers.push_back(std::make_unique<Peer>());
        ASSERT_EQ(openers.back()->Ask("open " + ToToken(name)), "ok");
    }
    // Its handle closed: the openers hold the object, the first few in the
    // slot and the rest beyond it.
    ASSERT_EQ(PeerUnlockAny(maker, name).code, Unlocked);
    {
        MappedTable table(space.table());
        const int slot = SlotOf(table, name);
        ASSERT_GE(slot, 0);
        EXPECT_NE(table.slot(slot).overflow, 0);
    }
    for (std::size_t i = 0; i < openers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(exists());
        openers[i]->Kill();
    }
    EXPECT_FALSE(exists());
}

// A claim names a registration number, which a new process takes once the
// claimant is gone: the number's generation moves on as it is taken, so that
// the claim left behind is nobody's, not the new process's. Here every other
// number is held, so that the one a killed holder left is the one the next
// process takes.
TEST(Table, ClaimLeftUnderANumberTakenAgainIsNobodys) {
    ScopedNamespace space;
    Register();
    MappedTable table(space.table());
    const int own = RegistrationOf(*table, getpid());
    ASSERT_GE(own, 0);
    const Text name = UniqueName("left");
    int left = -1;
    {
        Peer holder;
        ASSERT_EQ(PeerLockAny(holder, name, "holder").code, LockTaken);
        left = RegisteredBesides(table, own);
        ASSERT_GE(left, 0);
        holder.Kill();
    }
    // Left, by a claimant that no longer counts.
    ASSERT_FALSE(Claimed(space, NameHash(name.data(), name.size())));
    const int low = std::min(own, left);
    const int high = std::max(own, left);
    std::vector<std::unique_ptr<HeldBytes>> others;
    const auto hold = [&](int from, int to) {
        if (to > from) {
            others.push_back(
                std::make_unique<HeldBytes>(space.table(), platform::posix::ProcessLockOffset(from), to - from));
            ASSERT_TRUE(others.back()->held());
        }
    };
    hold(0, low);
    hold(low + 1, high);
    hold(high + 1, static_cast<int>(kTableProcesses));
    Peer next;
    ASSERT_EQ(PeerLockAny(next, UniqueName("next"), "next").code, LockTaken);
    ASSERT_EQ(RegisteredBesides(table, own), left);
    others.clear();

    const Answer taken = TimedLock(name, "me");
    EXPECT_EQ(taken.code, LockTaken) << std::hex << taken.code;
    EXPECT_TRUE(Claimed(space, NameHash(name.data(), name.size())));
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
