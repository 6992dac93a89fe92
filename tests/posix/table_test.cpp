// The object table below the posix named mutexes, where it can go wrong: a
// writer dying under the guard, processes killed holding handles, fork,
// slots still owned, a full table, a file of another layout, a table
// damaged by hand, a table removed under a process, and names of every
// shape. Each test has a namespace of
// its own, so what it reads in the table is its own doing.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/futex.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fnv.h"
#include "platform/platform.h"
#include "platform/posix/object_table.h"
#include "support/child.h"
#include "support/isolation.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"
#include "support/table_view.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;
using platform::posix::IndexEntry;
using platform::posix::kSegmentSlots;
using platform::posix::kTableFileName;
using platform::posix::kTableProcesses;
using platform::posix::NameHash;
using platform::posix::ObjectKind;
using platform::posix::ObjectSlot;
using platform::posix::ObjectTable;

// Every namespace of this program lies in one folder, removed as the program
// ends (by the process that made it, not by a child of fork).
class NamespaceRoot {
public:
    NamespaceRoot() {
        const fs::path root = RunRoot().empty() ? fs::temp_directory_path() : RunRoot();
        std::string folder = (root / "tables-XXXXXX").string();
        if (mkdtemp(folder.data()) != nullptr) folder_ = folder;
    }
    ~NamespaceRoot() {
        std::error_code ignored;
        if (!folder_.empty() && getpid() == owner_) fs::remove_all(folder_, ignored);
    }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    pid_t owner_ = getpid();
};

const fs::path& Namespaces() {
    static NamespaceRoot root;
    return root.folder();
}

// While alive, VARNO_NAMESPACE names a fresh folder (made by the library on
// first use), and the peers started meanwhile inherit it.
class ScopedNamespace {
public:
    ScopedNamespace() {
        if (const char* previous = getenv("VARNO_NAMESPACE")) previous_ = previous;
        std::string folder = (Namespaces() / "ns-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = fs::path(folder) / "varno";
        setenv("VARNO_NAMESPACE", folder_.c_str(), 1);
    }
    ~ScopedNamespace() {
        if (previous_) {
            setenv("VARNO_NAMESPACE", previous_->c_str(), 1);
        } else {
            unsetenv("VARNO_NAMESPACE");
        }
    }
    ScopedNamespace(const ScopedNamespace&) = delete;
    ScopedNamespace& operator=(const ScopedNamespace&) = delete;

    const fs::path& folder() const { return folder_; }
    fs::path table() const { return folder_ / kTableFileName; }

private:
    std::optional<std::string> previous_;
    fs::path folder_;
};

// Whether an open description other than fd's holds the byte at offset of
// fd's file, as the kernel records it.
bool ByteHeldOn(int fd, off_t offset) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Holds the bytes [offset, offset + length) of file on a description of its
// own, as another process would, while alive.
class HeldBytes {
public:
    HeldBytes(const fs::path& file, off_t offset, off_t length) : fd_(open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = offset;
        range.l_len = length;
        held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &range) == 0;
    }
    ~HeldBytes() {
        if (fd_ >= 0) close(fd_);
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The claims file mapped as any process of the user could map it: the
// levels its file holds as it is mapped.
class MappedClaims {
public:
    explicit MappedClaims(const fs::path& file) {
        namespace posix = platform::posix;
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(posix::ClaimsFileBytes(1))) {
            void* memory = mmap(nullptr, posix::kClaimsMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                header_ = static_cast<posix::ClaimsHeader*>(memory);
                levels_ = std::min<std::size_t>(posix::LevelsHeld(static_cast<std::uint64_t>(info.st_size)),
                                                __atomic_load_n(&header_->levels, __ATOMIC_ACQUIRE));
            }
        }
        if (fd >= 0) close(fd);
    }
    ~MappedClaims() {
        if (header_ != nullptr) munmap(header_, platform::posix::kClaimsMapBytes);
    }
    MappedClaims(const MappedClaims&) = delete;
    MappedClaims& operator=(const MappedClaims&) = delete;

    bool valid() const { return header_ != nullptr && levels_ > 0; }
    std::size_t levels() const { return levels_; }
    platform::posix::ClaimsHeader* operator->() const { return header_; }
    std::uint32_t generation(std::size_t process) const {
        return __atomic_load_n(&header_->generations[process], __ATOMIC_ACQUIRE) &
               platform::posix::kClaimGenerationMask;
    }
    std::uint64_t& word(std::size_t level, std::size_t at) const {
        return platform::posix::ClaimWords(
            header_)[platform::posix::LevelStart(level) + (at & (platform::posix::LevelWords(level) - 1))];
    }
    std::uint64_t load(std::size_t level, std::size_t at) const {
        return __atomic_load_n(&word(level, at), __ATOMIC_ACQUIRE);
    }
    // The places of hash's run in level, from its home up to (not
    // including) the first 0, which is returned.
    std::size_t Run(std::uint64_t hash, std::size_t level, const std::function<void(std::size_t)>& visit = {}) const {
        const std::size_t mask = platform::posix::LevelWords(level) - 1;
        std::size_t at = platform::posix::ClaimHome(hash, level);
        for (std::size_t step = 0; step <= mask && load(level, at) != 0; ++step, at = (at + 1) & mask) {
            if (visit) visit(at);
        }
        return at;
    }

private:
    platform::posix::ClaimsHeader* header_ = nullptr;
    std::size_t levels_ = 0;
};

// Whether some registered process claims the name of that hash: a word of
// the name names a claimant in its number's generation, whose registration
// the kernel records as held.
bool Claimed(const ScopedNamespace& space, std::uint64_t hash) {
    namespace posix = platform::posix;
    const MappedClaims claims(space.folder() / posix::kClaimsFileName);
    const int table = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
    bool claimed = false;
    for (std::size_t level = 0; claims.valid() && table >= 0 && level < claims.levels(); ++level) {
        claims.Run(hash, level, [&](std::size_t at) {
            const std::uint64_t word = claims.load(level, at);
            const std::uint32_t process = posix::ClaimantProcess(posix::ClaimantOf(word));
            if (posix::KeyOf(word) != posix::ClaimKey(hash) || process >= kTableProcesses) return;
            if (posix::ClaimantGeneration(posix::ClaimantOf(word)) != claims.generation(process)) return;
            if (ByteHeldOn(table, posix::ProcessLockOffset(process))) claimed = true;
        });
    }
    if (table >= 0) close(table);
    return claimed;
}

// A claim on the name of that hash by a registration of another process, as
// far as the library can tell, while alive: the last registration number,
// held on a description of its own, and a word of the name naming it.
class ForeignClaim {
public:
    static constexpr std::uint32_t kNumber = kTableProcesses - 1;

    // In the newest level the file holds, or in level when given.
    ForeignClaim(const ScopedNamespace& space, std::uint64_t hash, std::optional<std::size_t> level = {})
        : claims_(space.folder() / platform::posix::kClaimsFileName),
          registration_(space.table(), platform::posix::ProcessLockOffset(kNumber), 1) {
        namespace posix = platform::posix;
        if (!claims_.valid() || !registration_.held()) return;
        const std::uint32_t key = posix::ClaimKey(hash);
        word_ = posix::ClaimWord(posix::Claimant(kNumber, claims_.generation(kNumber)), key);
        level_ = level.value_or(claims_.levels() - 1);
        if (level_ >= claims_.levels()) return;
        place_ = claims_.Run(hash, level_);
        std::uint64_t empty = 0;
        held_ = __atomic_compare_exchange_n(&claims_.word(level_, place_), &empty, word_, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST);
    }
    ~ForeignClaim() {
        if (held_)
            __atomic_store_n(&claims_.word(level_, place_),
                             platform::posix::ClaimWord(0, static_cast<std::uint32_t>(word_)), __ATOMIC_SEQ_CST);
    }
    ForeignClaim(const ForeignClaim&) = delete;
    ForeignClaim& operator=(const ForeignClaim&) = delete;
    bool held() const { return held_; }

private:
    MappedClaims claims_;
    HeldBytes registration_;
    std::uint64_t word_ = 0;
    std::size_t level_ = 0;
    std::size_t place_ = 0;
    bool held_ = false;
};

// The table file mapped as any process of the user could map it: the
// segments its file holds as it is mapped.
class MappedTable : public TableFileMap {
public:
    explicit MappedTable(const fs::path& path) : TableFileMap(path) {}

    // Whether some open description of the file (not this one) holds the
    // byte at offset, as the kernel records it.
    bool ByteHeld(off_t offset) const { return ByteHeldOn(fd(), offset); }
};

std::uint32_t Entry(const MappedTable& table, std::size_t slot) { return table.entry(slot); }
std::size_t LiveSlots(const MappedTable& table) { return table.LiveSlots(); }
int SlotOf(const MappedTable& table, const Text& name) { return table.SlotOf(name); }

// The registration whose hint is pid, or -1.
int RegistrationOf(const ObjectTable& table, pid_t pid) {
    for (std::size_t process = 0; process < kTableProcesses; ++process) {
        if (table.processIds[process] == static_cast<std::uint32_t>(pid)) return static_cast<int>(process);
    }
    return -1;
}

bool IsHolder(const ObjectSlot& slot, std::size_t process) {
    return std::find(std::begin(slot.holders), std::end(slot.holders), process + 1) != std::end(slot.holders);
}
void SetHolderBit(ObjectSlot& slot, std::size_t process) {
    for (std::uint16_t& holder : slot.holders) {
        if (holder == 0) {
            holder = static_cast<std::uint16_t>(process + 1);
            return;
        }
    }
}

// The name's units of a slot, where its segment keeps them.
VarnoChar* NameIn(const MappedTable& table, std::size_t slot) {
    const platform::posix::ObjectSegment& segment = table.segmentOf(slot);
    return reinterpret_cast<VarnoChar*>(const_cast<platform::Utf16*>(
        segment.names + static_cast<std::size_t>(table.slot(slot).nameAt) * platform::posix::kNameGranuleUnits));
}

// Writes name into slot as a writer does, its units at granule `at` of the
// segment's names, returning the entry that would make it live.
std::uint32_t WriteSlot(const MappedTable& table, std::size_t index, std::size_t at, const Text& name) {
    ObjectSlot& slot = table.slot(index);
    slot.kind = static_cast<std::uint32_t>(ObjectKind::Mutex);
    slot.length = static_cast<std::uint32_t>(name.size());
    slot.nameAt = static_cast<std::uint32_t>(at);
    std::memcpy(NameIn(table, index), name.data(), name.size() * sizeof(VarnoChar));
    std::memset(slot.holders, 0, sizeof slot.holders);
    std::memset(&slot.mutex, 0, sizeof slot.mutex);
    return IndexEntry(NameHash(name.data(), name.size()));
}

void KillChild(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

// Lock and Unlock by a peer, for names of any shape.
Answer PeerLockAny(Peer& peer, const Text& name, const std::string& owner) {
    return ParseAnswer(peer.Ask("lock " + ToToken(name) + " " + owner));
}
Answer PeerUnlockAny(Peer& peer, const Text& name) { return ParseAnswer(peer.Ask("unlock " + ToToken(name))); }

// Makes the namespace's table (registering this process) without making an
// object.
void Register() { EXPECT_EQ(platform::OpenNamedMutex(UniqueName("nothing").c_str()), nullptr); }

// --- A writer dying under the guard --------------------------------------

// Runs damage while holding the table's guard, in a child of fork or a
// thread of this process, which then ends without letting go of it.
bool DieHoldingTheGuard(bool process, ObjectTable& table, const std::function<void()>& damage) {
    const auto body = [&] {
        if (pthread_mutex_lock(&table.guard) != 0) return false;
        damage();
        return true;
    };
    if (process) return Passed(Spawn(body));
    bool done = false;
    std::thread([&] { done = body(); }).join();
    return done;
}

// A process or a thread dies holding the guard after leaving slots half
// written or half freed, and the bits of a process that is gone. The next
// call, whatever its name, frees every slot that is not whole and forgets
// the dead process; whole live slots stay, and the guard serves every
// process again.
// The hash and the futex bits are read by every build that opens a
// namespace, and the futex bits are the kernel's: a change to either is a
// new layout, never a clean-up.
TEST(Table, NameHashAndFutexBitsAreThoseEveryBuildShares) {
    EXPECT_EQ(Fnv(kFnvBasis, "", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv(kFnvBasis, "a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Fnv(kFnvBasis, "foobar", 6), 0x85944171f73967e8ull);
    // Units, not their bytes: one step per UTF-16 unit, as the table has always hashed.
    const platform::Utf16 name[] = {u'A', u'b', u'\u0416'};
    EXPECT_EQ(NameHash(name, 3), 0xf9bef519a010c554ull);
    EXPECT_EQ(NameHash(name, 0), kFnvBasis);
    EXPECT_EQ(platform::posix::kFutexOwnerMask, static_cast<std::uint32_t>(FUTEX_TID_MASK));
    EXPECT_EQ(platform::posix::kFutexOwnerDied, static_cast<std::uint32_t>(FUTEX_OWNER_DIED));
}

TEST(Table, WriterDyingUnderTheGuardLeavesATableTheNextCallRepairs) {
    for (const bool process : {true, false}) {
        SCOPED_TRACE(process ? "a process died" : "a thread died");
        ScopedNamespace space;
        const Text kept = UniqueName("kept");
        ASSERT_EQ(TimedLock(kept, "me").code, LockTaken);
        MappedTable table(space.table());
        const int keptSlot = SlotOf(table, kept);
        ASSERT_GE(keptSlot, 0);
        // A number no process holds: nobody registered but this one.
        constexpr std::size_t kDead = 200;
        ASSERT_FALSE(table.ByteHeld(platform::posix::ProcessLockOffset(kDead)));

        struct Damage {
            const char* label;
            // On a whole slot, its name's units and its entry.
            std::function<void(ObjectSlot&, VarnoChar*, std::uint32_t&)> apply;
        };
        const std::vector<Damage> damages = {
            {"name changed after its hash", [](ObjectSlot&, VarnoChar* name, std::uint32_t&) { name[0] ^= 1; }},
            {"entry of another hash", [](ObjectSlot&, VarnoChar*, std::uint32_t& entry) { entry ^= 2; }},
            {"length zero", [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { slot.length = 0; }},
            {"length past the longest name", [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { slot.length = 261; }},
            {"unknown kind", [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { slot.kind = 7; }},
            {"name's place past the segment's names",
             [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) {
                 slot.nameAt = platform::posix::kSegmentNameGranules - 1;
             }},
            {"whole, held by the dead process alone",
             [](ObjectSlot& slot, VarnoChar*, std::uint32_t&) { SetHolderBit(slot, kDead); }},
        };
        // High slots and granules, where no object of this test lies.
        const auto slotOf = [](std::size_t damage) { return kSegmentSlots - 1 - damage; };
        const auto granuleOf = [](std::size_t damage) {
            return platform::posix::kSegmentNameGranules - 80 * (damage + 1);
        };
        std::vector<Text> names;
        for (std::size_t i = 0; i < damages.size(); ++i) names.push_back(UniqueName("damaged"));

        ASSERT_TRUE(DieHoldingTheGuard(process, *table, [&] {
            ObjectTable& shared = *table;
            for (std::size_t i = 0; i < damages.size(); ++i) {
                std::uint32_t entry = WriteSlot(table, slotOf(i), granuleOf(i), names[i]);
                damages[i].apply(table.slot(slotOf(i)), NameIn(table, slotOf(i)), entry);
                table.slot(slotOf(i)).entry = entry;
            }
            // The dead process also had a handle to a live object.
            SetHolderBit(table.slot(keptSlot), kDead);
            shared.processIds[kDead] = 1;
        }));
        ASSERT_EQ(LiveSlots(table), 1 + damages.size());

        const Text next = UniqueName("next");
        const Answer answer = TimedLock(next, "me");
        EXPECT_EQ(answer.code, LockTaken);
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        for (std::size_t i = 0; i < damages.size(); ++i) {
            EXPECT_EQ(Entry(table, slotOf(i)), 0u) << damages[i].label;
        }
        EXPECT_EQ(SlotOf(table, kept), keptSlot);
        EXPECT_FALSE(IsHolder(table.slot(keptSlot), kDead));
        EXPECT_EQ(LiveSlots(table), 2u);  // kept and next

        // The guard is whole again: another process takes and leaves locks,
        // and the locks held before are still held.
        Peer peer;
        const Text fresh = UniqueName("fresh");
        EXPECT_EQ(PeerLockAny(peer, fresh, "peer").code, LockTaken);
        EXPECT_EQ(PeerUnlockAny(peer, fresh).code, Unlocked);
        const Answer contended = PeerLockAny(peer, kept, "peer");
        EXPECT_EQ(contended.code, LockHeldElsewhere);
        EXPECT_EQ(contended.holder, "me");
        EXPECT_EQ(TimedUnlock(kept).code, Unlocked);
        EXPECT_EQ(TimedUnlock(next).code, Unlocked);
        EXPECT_EQ(LiveSlots(table), 0u);
    }
}

// A process stopped while holding the guard (or a guard written over by
// hand) costs the others a bounded wait and a clean refusal, never a wait
// without end; once the holder is gone its death is repaired as any other.
TEST(Table, GuardHeldByAStoppedProcessIsRefusedNotWaitedForWithoutEnd) {
    ScopedNamespace space;
    const Text kept = UniqueName("kept");
    ASSERT_EQ(TimedLock(kept, "me").code, LockTaken);
    MappedTable table(space.table());
    int toParent[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    const pid_t stopped = Spawn([&] {
        if (pthread_mutex_lock(&table->guard) != 0 || write(toParent[1], "y", 1) != 1) return false;
        pause();
        return false;
    });
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    close(toParent[0]);
    close(toParent[1]);

    const Text name = UniqueName("stuck");
    // Each call within its one wait, though a Lock needs the guard for an
    // open and a create, a process new to the table for its registration
    // too, and threads of one process wait for each other's look.
    constexpr long kOneWaitMs = kWaitMs + 700;
    const Answer stuck = TimedLock(name, "me");
    EXPECT_EQ(stuck.code, ErrorCreateFailed);
    EXPECT_LT(stuck.elapsedMs, kOneWaitMs);
    EXPECT_FALSE(ReadRawValue(name).found);
    {
        std::vector<Answer> answers(3);
        std::vector<std::thread> threads;
        for (Answer& answer : answers) {
            threads.emplace_back([&answer] { answer = TimedLock(UniqueName("crowd"), "me"); });
        }
        for (std::thread& thread : threads) thread.join();
        for (const Answer& answer : answers) {
            EXPECT_EQ(answer.code, ErrorCreateFailed);
            EXPECT_LT(answer.elapsedMs, kOneWaitMs);
        }
    }
    {
        Peer peer;  // a process that has yet to register
        const Answer answer = PeerLockAny(peer, name, "peer");
        EXPECT_EQ(answer.code, ErrorCreateFailed);
        EXPECT_LT(answer.elapsedMs, kOneWaitMs);
    }
    // Given up without the guard: what is left is the object, not the lock.
    const Answer unlocked = TimedUnlock(kept);
    EXPECT_EQ(unlocked.code, Unlocked);
    EXPECT_LT(unlocked.elapsedMs, kOneWaitMs);

    KillChild(stopped);
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    Peer peer;
    EXPECT_EQ(PeerLockAny(peer, kept, "peer").code, LockTaken);
    EXPECT_EQ(PeerUnlockAny(peer, kept).code, Unlocked);
    const Answer contended = PeerLockAny(peer, name, "peer");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "me");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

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
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    close(toParent[0]);
    close(toParent[1]);

    const Answer answer = TimedLock(name, "me");
    EXPECT_EQ(answer.code, LockTaken) << std::hex << answer.code;
    EXPECT_LT(answer.elapsedMs, kWaitMs);
    EXPECT_TRUE(Passed(ending));
    EXPECT_TRUE(Claimed(space, NameHash(name.data(), name.size())));
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// --- Processes killed holding handles ---------------------------------------

// A process killed holding a lock and a bare handle leaves nothing alive: the
// objects vanish for the next look, or, left unlooked at, for the process
// that takes its registration over. A lock it held is made anew, not found
// abandoned.
TEST(Table, KilledProcessLeavesNoObjectAndItsRegistrationServesAgain) {
    ScopedNamespace space;
    Register();
    MappedTable table(space.table());
    const Text held = UniqueName("held");
    const Text opened = UniqueName("opened");
    int deadNumber = -1;
    std::uint32_t deadHint = 0;
    {
        Peer doomed;
        ASSERT_EQ(PeerLockAny(doomed, held, "doomed").code, LockTaken);
        ASSERT_EQ(PeerLockAny(doomed, opened, "doomed").code, LockTaken);
        ASSERT_EQ(doomed.Ask("open " + ToToken(opened)), "ok");
        ASSERT_EQ(doomed.Ask("open " + ToToken(held)), "ok");
        ASSERT_EQ(PeerUnlockAny(doomed, opened).code, Unlocked);
        for (std::size_t process = 0; process < kTableProcesses; ++process) {
            if (table->processIds[process] != 0 && table->processIds[process] != static_cast<std::uint32_t>(getpid())) {
                deadNumber = static_cast<int>(process);
            }
        }
        ASSERT_GE(deadNumber, 0);
        deadHint = table->processIds[deadNumber];
        doomed.Kill();
    }

    // Looked at: gone.
    EXPECT_EQ(platform::OpenNamedMutex(held.c_str()), nullptr);
    EXPECT_EQ(platform::InspectNamedMutex(held.c_str()), platform::MutexState::Absent);
    const platform::CreatedMutex made = platform::CreateNamedMutex(held.c_str());
    ASSERT_NE(made.handle, nullptr);
    EXPECT_FALSE(made.existed);
    EXPECT_TRUE(platform::ReleaseMutexOnce(made.handle));
    platform::CloseMutex(made.handle);
    const Answer again = TimedLock(held, "me");
    EXPECT_EQ(again.code, LockTaken);
    EXPECT_LT(again.elapsedMs, kAtOnceMs);
    EXPECT_EQ(TimedUnlock(held).code, Unlocked);

    // Not looked at: the object is still in the table until the next process
    // takes the number over. Hints on every other number stand for a
    // namespace that many processes have used, so the next one has to.
    ASSERT_GE(SlotOf(table, opened), 0);
    for (std::uint32_t& hint : table->processIds) {
        if (hint == 0) hint = 1;
    }
    // This process has no handle left and has given its number back: held
    // here by hand, so that the dead one's is the only number free.
    const int ownNumber = RegistrationOf(*table, getpid());
    ASSERT_GE(ownNumber, 0);
    const int occupier = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
    struct flock own_number {};
    own_number.l_type = F_WRLCK;
    own_number.l_whence = SEEK_SET;
    own_number.l_start = platform::posix::ProcessLockOffset(static_cast<std::size_t>(ownNumber));
    own_number.l_len = 1;
    ASSERT_EQ(fcntl(occupier, F_OFD_SETLK, &own_number), 0);
    Peer next;
    const Text own = UniqueName("own");
    EXPECT_EQ(PeerLockAny(next, own, "next").code, LockTaken);
    EXPECT_NE(table->processIds[deadNumber], deadHint);  // the number was taken over
    EXPECT_EQ(SlotOf(table, opened), -1);
    EXPECT_EQ(LiveSlots(table), 1u);  // own
    EXPECT_EQ(platform::OpenNamedMutex(opened.c_str()), nullptr);
    EXPECT_EQ(PeerUnlockAny(next, own).code, Unlocked);
    EXPECT_EQ(LiveSlots(table), 0u);
    close(occupier);
}

// --- fork --------------------------------------------------------------------

// Beyond fork_test.cpp: the child has a registration of its own, its locks
// exclude the parent itself, and its death, however sudden, gives up its
// locks and none of the parent's claims, which name the parent's own
// registration.
TEST(Table, ForkedChildRegistersOnItsOwnAndItsDeathLeavesTheParentsClaims) {
    ScopedNamespace space;
    const Text parentLock = UniqueName("parent");
    const Text childLock = UniqueName("child");
    ASSERT_EQ(TimedLock(parentLock, "parent").code, LockTaken);
    MappedTable table(space.table());
    const int parentNumber = RegistrationOf(*table, getpid());
    ASSERT_GE(parentNumber, 0);

    int toParent[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    const pid_t child = Spawn([&] {
        const bool ok = Lock(1, parentLock.c_str(), u"child", nullptr, nullptr) == LockHeldElsewhere &&
                        Lock(1, childLock.c_str(), u"child", nullptr, nullptr) == LockTaken;
        if (write(toParent[1], ok ? "y" : "n", 1) != 1) return false;
        pause();  // killed holding childLock
        return false;
    });
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    const int childNumber = RegistrationOf(*table, child);
    EXPECT_GE(childNumber, 0);
    EXPECT_NE(childNumber, parentNumber);
    if (childNumber >= 0) {
        EXPECT_TRUE(table.ByteHeld(platform::posix::ProcessLockOffset(childNumber)));
    }

    const Answer contended = TimedLock(childLock, "parent");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "child");
    KillChild(child);
    close(toParent[0]);
    close(toParent[1]);

    const Answer taken = TimedLock(childLock, "parent");
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_LT(taken.elapsedMs, kAtOnceMs);
    EXPECT_EQ(TimedUnlock(childLock).code, Unlocked);
    if (childNumber >= 0) {
        EXPECT_FALSE(table.ByteHeld(platform::posix::ProcessLockOffset(childNumber)));
    }

    const std::uint64_t hash = NameHash(parentLock.data(), parentLock.size());
    EXPECT_TRUE(table.ByteHeld(platform::posix::ProcessLockOffset(parentNumber)));
    EXPECT_TRUE(Claimed(space, hash));
    Peer other;
    const Answer otherAnswer = PeerLockAny(other, parentLock, "other");
    EXPECT_EQ(otherAnswer.code, LockHeldElsewhere);
    EXPECT_EQ(otherAnswer.holder, "parent");
    EXPECT_EQ(TimedUnlock(parentLock).code, Unlocked);
    EXPECT_FALSE(Claimed(space, hash));
    EXPECT_EQ(PeerLockAny(other, parentLock, "other").code, LockTaken);
    EXPECT_EQ(PeerUnlockAny(other, parentLock).code, Unlocked);
}

// --- Slots still owned ----------------------------------------------------------

// A thread that owns a mutex runs on its own, told when to end.
class OwningThread {
public:
    explicit OwningThread(const Text& name)
        : thread_([this, name] {
              const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
              // Its last handle goes; the ownership stays until the thread ends.
              if (created.handle != nullptr && !created.existed) platform::CloseMutex(created.handle);
              std::unique_lock<std::mutex> hold(mutex_);
              made_ = created.handle != nullptr && !created.existed;
              ready_ = true;
              changed_.notify_all();
              changed_.wait(hold, [this] { return end_; });
          }) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return ready_; });
    }
    ~OwningThread() { End(); }
    bool made() const { return made_; }
    void End() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, made_ = false, end_ = false;
    std::thread thread_;
};

// A mutex whose owner closed its last handle is gone by name, as any object
// is once its last handle closes: the next Lock of the name makes a new one.
// Its slot is made over for no other name while it is owned, and serves
// again once its owner has ended.
TEST(Table, SlotOfAnOwnedMutexIsNeverMadeOver) {
    ScopedNamespace space;
    const Text name = UniqueName("owned");
    {
        OwningThread owner(name);
        ASSERT_TRUE(owner.made());
        MappedTable table(space.table());
        EXPECT_EQ(SlotOf(table, name), -1);
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent);
        Peer peer;
        const Answer taken = PeerLockAny(peer, name, "peer");
        EXPECT_EQ(taken.code, LockTaken);
        EXPECT_LT(taken.elapsedMs, kAtOnceMs);
        EXPECT_EQ(PeerUnlockAny(peer, name).code, Unlocked);
        owner.End();
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent);
        EXPECT_EQ(LiveSlots(table), 0u);
    }

    // The owner is in a child here, and the namespace a new one, so that the
    // thread sanitizer sees no mutex of this process made over. Its slot is
    // the first, where every new name would go.
    ScopedNamespace unlisted;
    const Text second = UniqueName("owned-unlisted");
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    const pid_t child = Spawn([&] {
        close(toChild[1]);
        const platform::CreatedMutex created = platform::CreateNamedMutex(second.c_str());
        const bool made = created.handle != nullptr && !created.existed;
        if (made) platform::CloseMutex(created.handle);
        char byte = 0;
        return write(toParent[1], made ? "y" : "n", 1) == 1 && read(toChild[0], &byte, 1) == 0;
    });
    close(toChild[0]);
    close(toParent[1]);
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    MappedTable table(unlisted.table());
    const int slot = 0;
    EXPECT_EQ(SlotOf(table, second), -1);
    std::vector<platform::MutexHandle> others;
    for (int i = 0; i < 4; ++i) {
        const Text other = UniqueName("other");
        const platform::CreatedMutex created = platform::CreateNamedMutex(other.c_str());
        ASSERT_NE(created.handle, nullptr);
        others.push_back(created.handle);
        EXPECT_NE(SlotOf(table, other), slot);
    }
    EXPECT_EQ(table.slot(slot).length, second.size());
    EXPECT_EQ(std::memcmp(NameIn(table, slot), second.data(), second.size() * sizeof(VarnoChar)), 0);
    EXPECT_NE(platform::posix::MutexOwnerThread(table.slot(slot).mutex), 0u);
    for (platform::MutexHandle handle : others) {
        EXPECT_TRUE(platform::ReleaseMutexOnce(handle));
        platform::CloseMutex(handle);
    }
    // Once its owner is gone the slot serves again.
    close(toChild[1]);
    EXPECT_TRUE(Passed(child));
    close(toParent[0]);
    const Text after = UniqueName("after");
    const platform::CreatedMutex created = platform::CreateNamedMutex(after.c_str());
    ASSERT_NE(created.handle, nullptr);
    EXPECT_EQ(SlotOf(table, after), slot);
    EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
    platform::CloseMutex(created.handle);
}

// --- Capacity ------------------------------------------------------------------

// Holds the size limit of this process's files, and of the programs it
// starts (which inherit it, and SIGXFSZ ignored), at the table's present
// size: a file system with no room for another segment, as far as the table
// can tell, for this process and its peers alike.
class NoRoomToGrow {
public:
    explicit NoRoomToGrow(const fs::path& table) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousAction_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = previous_;
        limit.rlim_cur = fs::file_size(table);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~NoRoomToGrow() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, previousAction_);
    }
    NoRoomToGrow(const NoRoomToGrow&) = delete;
    NoRoomToGrow& operator=(const NoRoomToGrow&) = delete;

private:
    struct rlimit previous_ {};
    sighandler_t previousAction_ = SIG_DFL;
};

// A segment's worth of objects at once, of several processes (each keeps at
// most 1,024 handles), and no room to grow: the next one is refused cleanly,
// changing nothing, an existing one still opens, and a closed or a dead
// process's object makes room again.
TEST(Table, FullTableRefusesTheNextObjectAndRoomComesBack) {
    ScopedNamespace space;
    constexpr std::size_t kFillers = 4;
    constexpr std::size_t kMine = 64;
    constexpr std::size_t kEach = (kSegmentSlots - kMine) / kFillers;
    static_assert(kEach * kFillers + kMine == kSegmentSlots);
    Register();
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    std::vector<pid_t> fillers;
    for (std::size_t f = 0; f < kFillers; ++f) {
        // Short names of the namespace's own, so that the slots run out
        // before the room for names does.
        fillers.push_back(Spawn([&, f] {
            close(toChild[1]);
            std::vector<platform::MutexHandle> kept;
            for (std::size_t i = 0; i < kEach; ++i) {
                const Text name = FromUtf8("f" + std::to_string(f) + "-" + std::to_string(i));
                const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
                if (created.handle == nullptr || !platform::ReleaseMutexOnce(created.handle)) return false;
                kept.push_back(created.handle);
            }
            char byte = 0;
            if (write(toParent[1], "y", 1) != 1 || read(toChild[0], &byte, 1) != 0) return false;
            for (platform::MutexHandle handle : kept) platform::CloseMutex(handle);
            return true;
        }));
    }
    close(toChild[0]);
    close(toParent[1]);
    for (std::size_t f = 0; f < kFillers; ++f) {
        char byte = 0;
        ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    }
    std::vector<Text> names;
    std::vector<platform::MutexHandle> handles;
    for (std::size_t i = 0; i < kMine; ++i) {
        names.push_back(FromUtf8("m-" + std::to_string(i)));
        const platform::CreatedMutex created = platform::CreateNamedMutex(names.back().c_str());
        ASSERT_NE(created.handle, nullptr) << i;
        EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
        handles.push_back(created.handle);
    }
    MappedTable table(space.table());
    ASSERT_EQ(table.segments(), 1u);
    ASSERT_EQ(LiveSlots(table), kSegmentSlots);
    const auto entries = [&table] {
        std::vector<std::uint32_t> all;
        for (std::size_t slot = 0; slot < table.slots(); ++slot) all.push_back(Entry(table, slot));
        return all;
    };
    const std::vector<std::uint32_t> index = entries();
    {
        NoRoomToGrow full(space.table());
        const Text extra = UniqueName("extra");
        EXPECT_EQ(platform::CreateNamedMutex(extra.c_str()).handle, nullptr);
        const platform::CreatedMutex existing = platform::CreateNamedMutex(names[1].c_str());
        ASSERT_NE(existing.handle, nullptr);
        EXPECT_TRUE(existing.existed);
        platform::CloseMutex(existing.handle);
        const Answer refused = TimedLock(extra, "me");
        EXPECT_EQ(refused.code, ErrorCreateFailed);
        EXPECT_LT(refused.elapsedMs, kAtOnceMs);
        EXPECT_FALSE(ReadRawValue(extra).found);
        {
            Peer peer;
            EXPECT_EQ(PeerLockAny(peer, extra, "peer").code, ErrorCreateFailed);
        }
        EXPECT_EQ(entries(), index);
        EXPECT_EQ(fs::file_size(space.table()), platform::posix::TableFileBytes(1));

        // One closed: room for one.
        platform::CloseMutex(handles[0]);
        EXPECT_EQ(TimedLock(extra, "me").code, LockTaken);
        EXPECT_EQ(platform::CreateNamedMutex(UniqueName("one-more").c_str()).handle, nullptr);
        EXPECT_EQ(TimedUnlock(extra).code, Unlocked);

        // Another process killed: its objects go as room is needed.
        KillChild(fillers[0]);
        handles.erase(handles.begin());
        for (std::size_t i = 0; i < kMine; ++i) {
            const platform::CreatedMutex created =
                platform::CreateNamedMutex(FromUtf8("r-" + std::to_string(i)).c_str());
            ASSERT_NE(created.handle, nullptr) << i;
            EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
            handles.push_back(created.handle);
        }
        EXPECT_EQ(LiveSlots(table), kSegmentSlots - 1 - kEach + kMine);
    }
    close(toChild[1]);
    for (std::size_t f = 1; f < kFillers; ++f) EXPECT_TRUE(Passed(fillers[f]));
    close(toParent[0]);
    for (platform::MutexHandle handle : handles) platform::CloseMutex(handle);
    EXPECT_EQ(LiveSlots(table), 0u);
}

// Processes that make objects all at once, in a namespace of their own:
// each makes `each` mutexes named "<tag><number>-<i>" and keeps a handle to
// every one, tells the parent, then (when `check` is set) opens every
// object the others made, once all have told, and reports how many it
// could not open; it ends when the parent lets go.
class ObjectMakers {
public:
    ObjectMakers(std::size_t processes, std::size_t each, const std::string& tag, bool check)
        : processes_(processes), each_(each), tag_(tag) {
        for (int* ends : {go_, check_, told_, checked_, release_}) {
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        }
        for (std::size_t number = 0; number < processes; ++number) {
            children_.push_back(Spawn([this, number, check] {
                close(release_[1]);
                close(go_[1]);
                close(check_[1]);
                char byte = 0;
                if (read(go_[0], &byte, 1) != 1) return false;
                bool made = true;
                for (std::size_t i = 0; i < each_ && made; ++i) {
                    const platform::CreatedMutex created = platform::CreateNamedMutex(Name(number, i).c_str());
                    made = created.handle != nullptr && !created.existed && platform::ReleaseMutexOnce(created.handle);
                }
                if (write(told_[1], made ? "y" : "n", 1) != 1) return false;
                if (check) {
                    if (read(check_[0], &byte, 1) != 1) return false;
                    std::uint32_t missing = 0;
                    for (std::size_t other = 0; other < processes_; ++other) {
                        for (std::size_t i = 0; other != number && i < each_; ++i) {
                            const platform::MutexHandle opened = platform::OpenNamedMutex(Name(other, i).c_str());
                            if (opened == nullptr) ++missing;
                            if (opened != nullptr) platform::CloseMutex(opened);
                        }
                    }
                    if (write(checked_[1], &missing, sizeof missing) != static_cast<ssize_t>(sizeof missing)) {
                        return false;
                    }
                }
                return read(release_[0], &byte, 1) == 0;
            }));
        }
        close(release_[0]);
    }
    ~ObjectMakers() {
        // A child still waiting for its start or its check is let go too.
        LetWaitersGo();
        close(release_[1]);
        for (pid_t child : children_) Passed(child);
        for (int fd : {go_[0], check_[0], told_[0], told_[1], checked_[0], checked_[1]}) close(fd);
    }
    ObjectMakers(const ObjectMakers&) = delete;
    ObjectMakers& operator=(const ObjectMakers&) = delete;

    Text Name(std::size_t number, std::size_t i) const {
        return FromUtf8(tag_ + std::to_string(number) + "-" + std::to_string(i));
    }

    // Starts them all at once; how many made all their objects.
    std::size_t MakeAll() {
        for (std::size_t i = 0; i < processes_; ++i) {
            if (write(go_[1], "g", 1) != 1) return 0;
        }
        std::size_t made = 0;
        for (std::size_t i = 0; i < processes_; ++i) {
            char byte = 0;
            if (read(told_[0], &byte, 1) != 1) return made;
            made += byte == 'y' ? 1 : 0;
        }
        return made;
    }

    // How many objects of the others they failed to open, in all.
    std::size_t CheckAll() {
        for (std::size_t i = 0; i < processes_; ++i) {
            if (write(check_[1], "c", 1) != 1) return ~std::size_t{0};
        }
        std::size_t missing = 0;
        for (std::size_t i = 0; i < processes_; ++i) {
            std::uint32_t one = 0;
            if (read(checked_[0], &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return ~std::size_t{0};
            missing += one;
        }
        return missing;
    }

    // Lets them end, and whether every one ended well.
    bool End() {
        LetWaitersGo();
        close(release_[1]);
        release_[1] = -1;
        bool passed = true;
        for (pid_t& child : children_) {
            passed = Passed(child) && passed;
            child = 0;
        }
        return passed;
    }

private:
    void LetWaitersGo() {
        for (int* end : {&go_[1], &check_[1]}) {
            if (*end >= 0) close(*end);
            *end = -1;
        }
    }

    std::size_t processes_;
    std::size_t each_;
    std::string tag_;
    // The start and the check have pipes of their own: a child that made its
    // objects first would otherwise read a start meant for another one.
    int go_[2], check_[2], told_[2], checked_[2], release_[2];
    std::vector<pid_t> children_;
};

// Every name of the live slots of a table, once each.
std::set<Text> LiveNames(const MappedTable& table) {
    std::set<Text> names;
    for (std::size_t slot = 0; slot < table.slots(); ++slot) {
        if (Entry(table, slot) == 0) continue;
        const VarnoChar* name = NameIn(table, slot);
        names.emplace(name, name + table.slot(slot).length);
    }
    return names;
}

// 100,000 objects at once in one namespace, of processes that each keep
// 1,000 handles: the table grows a segment at a time as they come (a fixed
// table refused the 1,025th), and its file stays within a few bytes a
// slot, so that a small memory file system holds it.
TEST(Table, HundredThousandObjectsLiveAtOnceInATableThatGrew) {
    ScopedNamespace space;
    Register();
    // Under a sanitizer each object costs far more: a fifth of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t kProcesses = 20;
#else
    constexpr std::size_t kProcesses = 100;
#endif
    constexpr std::size_t kEach = 1000;
    constexpr std::size_t kObjects = kProcesses * kEach;
    ObjectMakers makers(kProcesses, kEach, "object-", false);
    ASSERT_EQ(makers.MakeAll(), kProcesses);

    MappedTable table(space.table());
    EXPECT_EQ(LiveSlots(table), kObjects);
    EXPECT_GT(table->segmentCount, 1u);
    EXPECT_EQ(table->segmentCount, table.segments());
    EXPECT_EQ(table->size, fs::file_size(space.table()));
    // The slots (each with a place in its line for every ticket out), their
    // buckets and the room for names: under 270 bytes an object with names
    // like these (a slot with its name inline took over a kilobyte).
    EXPECT_LT(fs::file_size(space.table()), kObjects * 270 + platform::posix::kSegmentBytes);
    EXPECT_EQ(LiveNames(table).size(), kObjects);

    // Objects of the first maker and of the last are found by another
    // process, which takes and gives up one of them.
    for (const Text& name : {makers.Name(0, 0), makers.Name(kProcesses - 1, kEach - 1)}) {
        SCOPED_TRACE(ToToken(name));
        const platform::MutexHandle opened = platform::OpenNamedMutex(name.c_str());
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(platform::WaitForMutex(opened, 0), platform::WaitOutcome::Acquired);
        EXPECT_TRUE(platform::ReleaseMutexOnce(opened));
        platform::CloseMutex(opened);
    }
    const Text fresh = UniqueName("one-more");
    EXPECT_EQ(TimedLock(fresh, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(fresh).code, Unlocked);
    EXPECT_TRUE(makers.End());
}

// Processes that all make objects at once past the first segment: the
// table grows under its guard, once for each segment, and every process,
// though it mapped fewer segments than the others made, finds every object
// of theirs.
TEST(Table, GrowthRacedByProcessesEndsInOneTableThatEachOneSeesWhole) {
    ScopedNamespace space;
    Register();
    constexpr std::size_t kProcesses = 6;
    constexpr std::size_t kEach = 900;
    static_assert(kProcesses * kEach > kSegmentSlots);
    ObjectMakers makers(kProcesses, kEach, "racer-", true);
    ASSERT_EQ(makers.MakeAll(), kProcesses);
    EXPECT_EQ(makers.CheckAll(), 0u);

    MappedTable table(space.table());
    EXPECT_EQ(table->segmentCount, 2u);
    EXPECT_EQ(table.segments(), 2u);
    EXPECT_EQ(table->size, platform::posix::TableFileBytes(2));
    EXPECT_EQ(LiveSlots(table), kProcesses * kEach);
    const std::set<Text> names = LiveNames(table);
    EXPECT_EQ(names.size(), kProcesses * kEach);
    for (std::size_t number = 0; number < kProcesses; ++number) {
        EXPECT_EQ(names.count(makers.Name(number, kEach - 1)), 1u) << number;
    }
    EXPECT_TRUE(makers.End());
}

// kTableProcesses processes registered at once (light children of fork,
// sleeping with a handle each, most of them to names they share): the next
// one is refused, and once one of them is killed its number serves the
// next, with nothing of the dead one's left.
TEST(Table, RegistrationsRunOutAndADeadOnesNumberServesAgain) {
    ScopedNamespace space;
    Register();
    int release[2], ready[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    std::vector<Text> names;
    constexpr std::size_t kShared = 64;
    constexpr std::size_t kVictim = 7;  // has a name of its own
    // Under a sanitizer a child of fork costs far more: a few hundred real
    // ones, and the other numbers held by hand (see below).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t kChildren = 300;
#else
    constexpr std::size_t kChildren = kTableProcesses - 1;
#endif
    std::vector<Text> shared;
    for (std::size_t i = 0; i < kShared; ++i) shared.push_back(UniqueName("registered"));
    for (std::size_t i = 1; i <= kChildren; ++i) {
        const Text name = i - 1 == kVictim ? UniqueName("victim") : shared[i % kShared];
        names.push_back(name);
        children.push_back(Spawn([&] {
            close(release[1]);
            const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
            char byte = 0;
            if (write(ready[1], created.handle != nullptr ? "y" : "n", 1) != 1) return false;
            return read(release[0], &byte, 1) == 0;  // until the parent lets go
        }));
        ASSERT_GT(children.back(), 0);
    }
    close(release[0]);
    close(ready[1]);
    for (std::size_t i = 1; i <= kChildren; ++i) {
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y');
    }
    MappedTable table(space.table());
    EXPECT_EQ(LiveSlots(table), std::min(kShared, kChildren) + 1);
    // The numbers no child holds, held as the kernel sees a registration:
    // one description's lock over each free run of them.
    const int standIns = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(standIns, 0);
    for (std::size_t number = 0; number < kTableProcesses;) {
        if (table.ByteHeld(platform::posix::ProcessLockOffset(number))) {
            ++number;
            continue;
        }
        std::size_t end = number + 1;
        while (end < kTableProcesses && !table.ByteHeld(platform::posix::ProcessLockOffset(end))) ++end;
        struct flock run {};
        run.l_type = F_WRLCK;
        run.l_whence = SEEK_SET;
        run.l_start = platform::posix::ProcessLockOffset(number);
        run.l_len = static_cast<off_t>(end - number);
        ASSERT_EQ(fcntl(standIns, F_OFD_SETLK, &run), 0);
        number = end;
    }

    Peer late;
    const Text lateName = UniqueName("late");
    EXPECT_EQ(PeerLockAny(late, lateName, "late").code, ErrorCreateFailed);
    const int victim = RegistrationOf(*table, children[kVictim]);
    ASSERT_GE(victim, 0);
    KillChild(children[kVictim]);
    EXPECT_EQ(PeerLockAny(late, lateName, "late").code, LockTaken);
    EXPECT_EQ(SlotOf(table, names[kVictim]), -1);
    EXPECT_EQ(LiveSlots(table), std::min(kShared, kChildren) + 1);  // the others' and late's
    EXPECT_NE(table->processIds[victim], static_cast<std::uint32_t>(children[kVictim]));
    EXPECT_EQ(PeerUnlockAny(late, lateName).code, Unlocked);

    close(release[1]);
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i != kVictim) {
            EXPECT_TRUE(Passed(children[i])) << i;
        }
    }
    close(ready[0]);
    close(standIns);
}

// --- Files of another layout -----------------------------------------------------

// A table file's bytes as a build of this layout writes its header, the rest
// zero.
std::vector<char> TableBytes(const std::function<void(ObjectTable&)>& change = {}) {
    std::vector<char> bytes(platform::posix::TableFileBytes(1));
    auto* table = reinterpret_cast<ObjectTable*>(bytes.data());
    table->magic = platform::posix::kTableMagic;
    table->version = platform::posix::kTableVersion;
    table->size = static_cast<std::uint32_t>(bytes.size());
    table->slotCount = kSegmentSlots;
    table->segmentCount = 1;
    table->processCount = kTableProcesses;
    if (change) change(*table);
    return bytes;
}

void WriteFile(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Whatever lies in the table's place and is not a table of this layout is
// refused at once and left exactly as it was; only the table itself is used.
TEST(Table, FileOfAnotherLayoutIsRefusedAndLeftAlone) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& table, const fs::path& aside)> plant;
        bool usable = false;
    };
    const auto bytes = [](const std::function<void(ObjectTable&)>& change) {
        return [change](const fs::path& table, const fs::path&) { WriteFile(table, TableBytes(change)); };
    };
    std::vector<Case> cases = {
        {"wrong magic", bytes([](ObjectTable& t) { t.magic ^= 1; })},
        {"this version's header, another size", bytes([](ObjectTable& t) { t.size += 4096; })},
        {"wrong size", bytes([](ObjectTable& t) { t.size -= 8; })},
        {"wrong slot count", bytes([](ObjectTable& t) { t.slotCount /= 2; })},
        {"wrong process count", bytes([](ObjectTable& t) { t.processCount *= 2; })},
        {"short file",
         [](const fs::path& table, const fs::path&) {
             std::vector<char> data = TableBytes();
             data.resize(data.size() / 2);
             WriteFile(table, data);
         }},
        {"long file",
         [](const fs::path& table, const fs::path&) {
             std::vector<char> data = TableBytes();
             data.resize(data.size() + 4096);
             WriteFile(table, data);
         }},
        {"empty file", [](const fs::path& table, const fs::path&) { WriteFile(table, {}); }},
        {"FIFO", [](const fs::path& table, const fs::path&) { ASSERT_EQ(mkfifo(table.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& table, const fs::path&) { ASSERT_EQ(mkdir(table.c_str(), 0700), 0); }},
        {"link to a table",
         [](const fs::path& table, const fs::path& aside) {
             WriteFile(aside, TableBytes());
             fs::create_symlink(aside, table);
         }},
        // The same bytes in place are a table: what is refused above is the
        // difference alone. Last, since it is used.
        {"this layout", [](const fs::path& table, const fs::path&) { WriteFile(table, TableBytes()); }, true},
    };
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.label);
        ScopedNamespace space;
        ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
        const fs::path aside = space.folder().parent_path() / "aside";
        planted.plant(space.table(), aside);
        const auto type = fs::symlink_status(space.table()).type();
        const std::vector<char> before = type == fs::file_type::regular ? ReadFile(space.table()) : ReadFile(aside);

        const Text name = UniqueName("layout");
        const Answer answer = TimedLock(name, "me");
        if (planted.usable) {
            EXPECT_EQ(answer.code, LockTaken);
            EXPECT_EQ(TimedUnlock(name).code, Unlocked);
            continue;
        }
        EXPECT_EQ(answer.code, ErrorCreateFailed);
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        EXPECT_FALSE(ReadRawValue(name).found);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(platform::OpenNamedMutex(name.c_str()), nullptr);
        EXPECT_EQ(platform::CreateNamedMutex(name.c_str()).handle, nullptr);
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Unreadable);

        EXPECT_EQ(fs::symlink_status(space.table()).type(), type);
        EXPECT_EQ(type == fs::file_type::regular ? ReadFile(space.table()) : ReadFile(aside), before);
        if (type == fs::file_type::directory) {
            EXPECT_TRUE(fs::is_empty(space.table()));
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(space.folder())) ++entries;
        EXPECT_EQ(entries, 1u);  // nothing made beside it
    }
}

// A process whose last handle closes gives its registration back, so that
// the table serves the processes that have handles in it, not every one
// that ever had; it registers again, under its old number, with its next
// handle.
TEST(Table, ProcessWithNoHandleLeftGivesItsRegistrationBack) {
    ScopedNamespace space;
    Register();
    MappedTable table(space.table());
    int step[2], done[2];
    ASSERT_EQ(pipe2(step, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const Text name = UniqueName("given-back");
    const pid_t child = Spawn([&] {
        close(step[1]);
        char byte = 0;
        platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
        if (created.handle == nullptr || write(done[1], "1", 1) != 1 || read(step[0], &byte, 1) != 1) return false;
        platform::ReleaseMutexOnce(created.handle);
        platform::CloseMutex(created.handle);
        if (write(done[1], "2", 1) != 1 || read(step[0], &byte, 1) != 1) return false;
        created = platform::CreateNamedMutex(name.c_str());
        if (created.handle == nullptr || write(done[1], "3", 1) != 1) return false;
        return read(step[0], &byte, 1) == 0;
    });
    char byte = 0;
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    const int number = RegistrationOf(*table, child);
    ASSERT_GE(number, 0);
    const off_t registration = platform::posix::ProcessLockOffset(static_cast<std::size_t>(number));
    EXPECT_TRUE(table.ByteHeld(registration));

    ASSERT_EQ(write(step[1], "c", 1), 1);  // its last handle closes
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    EXPECT_FALSE(table.ByteHeld(registration));
    EXPECT_EQ(SlotOf(table, name), -1);

    ASSERT_EQ(write(step[1], "o", 1), 1);  // a handle again
    ASSERT_EQ(read(done[0], &byte, 1), 1);
    EXPECT_TRUE(table.ByteHeld(registration));
    EXPECT_EQ(RegistrationOf(*table, child), number);
    close(step[1]);
    EXPECT_TRUE(Passed(child));
    close(step[0]);
    close(done[0]);
    close(done[1]);
}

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

// --- A table of another build ----------------------------------------------------

// The table a build of another layout leaves: the fixed header, a robust
// guard, and extra bytes when its layout is longer.
std::vector<char> OtherBuildsTable(std::size_t extra, std::uint32_t version = platform::posix::kTableVersion + 1) {
    std::vector<char> bytes = TableBytes([version](ObjectTable& t) { t.version = version; });
    bytes.resize(bytes.size() + extra);
    auto* table = reinterpret_cast<ObjectTable*>(bytes.data());
    table->size = static_cast<std::uint32_t>(bytes.size());
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&table->guard, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return bytes;
}

std::uint32_t VersionAt(const fs::path& table) {
    const std::vector<char> bytes = ReadFile(table);
    std::uint32_t version = 0;
    if (bytes.size() >= 8) std::memcpy(&version, bytes.data() + 4, sizeof version);
    return version;
}

// A process of the other build, registered in its table as every build
// registers: its byte at its number, its id as the hint. Ends when told.
class OtherBuildProcess {
public:
    OtherBuildProcess(const fs::path& table, std::size_t number) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(end_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = Spawn([&] {
            close(end_[1]);  // its end comes with the parent's close
            const int fd = open(table.c_str(), O_RDWR | O_CLOEXEC);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = platform::posix::ProcessLockOffset(number);
            range.l_len = 1;
            const std::uint32_t self = static_cast<std::uint32_t>(getpid());
            const off_t hint = static_cast<off_t>(platform::posix::kProcessHintOffset + 4 * number);
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &range) != 0 || pwrite(fd, &self, sizeof self, hint) != 4 ||
                write(ready[1], "y", 1) != 1) {
                return false;
            }
            char byte = 0;
            return read(end_[0], &byte, 1) >= 0;
        });
        char byte = 0;
        ready_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~OtherBuildProcess() { End(); }
    OtherBuildProcess(const OtherBuildProcess&) = delete;
    OtherBuildProcess& operator=(const OtherBuildProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    void End() {
        if (pid_ <= 0) return;
        close(end_[1]);
        close(end_[0]);
        Passed(pid_);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int end_[2] = {-1, -1};
    bool ready_ = false;
};

// The tool beside this test program, run on a name: its exit status and
// what it wrote to stderr.
std::pair<int, std::string> RunTool(const std::vector<std::string>& arguments) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, ""};
    const fs::path tool = fs::path(self).parent_path() / "varno";
    std::string command = tool.string();
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " 2>&1 >/dev/null";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return {-1, ""};
    std::string text;
    char buffer[512];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, output)) text.append(buffer, got);
    const int status = pclose(output);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Nobody is registered in the table a build of another layout left: the
// next Lock replaces it by a table of this build, at once, and leaves the
// old file's guard unrecoverable, so that a process of the old build that
// opened it before cannot register in it afterwards.
TEST(Table, TableOfAnotherBuildIsReplacedOnceNobodyUsesIt) {
    struct Case {
        const char* label;
        std::size_t extra;
        std::uint32_t version;
    };
    // Version 3's file: 1,024 slots of 1,136 bytes, their index and the
    // header, 1,183,808 bytes in all.
    constexpr std::size_t kVersion3Bytes = 1183808;
    for (const Case& other :
         {Case{"same size", 0, platform::posix::kTableVersion + 1},
          Case{"longer layout", 8192, platform::posix::kTableVersion + 1},
          Case{"the fixed table of version 3", kVersion3Bytes - platform::posix::TableFileBytes(1), 3}}) {
        SCOPED_TRACE(other.label);
        ScopedNamespace space;
        ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
        WriteFile(space.table(), OtherBuildsTable(other.extra, other.version));
        struct stat before {};
        ASSERT_EQ(stat(space.table().c_str(), &before), 0);
        const int old = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(old, 0);
        void* memory = mmap(nullptr, sizeof(ObjectTable), PROT_READ | PROT_WRITE, MAP_SHARED, old, 0);
        ASSERT_NE(memory, MAP_FAILED);
        auto* oldTable = static_cast<ObjectTable*>(memory);

        const Text name = UniqueName("upgraded");
        const Answer answer = TimedLock(name, "me");
        EXPECT_EQ(answer.code, LockTaken) << std::hex << answer.code;
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        struct stat after {};
        ASSERT_EQ(stat(space.table().c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(VersionAt(space.table()), platform::posix::kTableVersion);
        EXPECT_EQ(after.st_size, static_cast<off_t>(platform::posix::TableFileBytes(1)));
        EXPECT_EQ(pthread_mutex_trylock(&oldTable->guard), ENOTRECOVERABLE);
        EXPECT_EQ(platform::NamespaceInUseByAnotherBuild(), 0);
        {
            Peer peer;
            const Answer contended = PeerLockAny(peer, name, "peer");
            EXPECT_EQ(contended.code, LockHeldElsewhere);
            EXPECT_EQ(contended.holder, "me");
        }
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        munmap(memory, sizeof(ObjectTable));
        close(old);
    }
}

// While a process of the other build is registered, its table stays as it
// is: Lock is refused at once, the tool names the process, and under --wait
// retries until the process is gone and the table replaced.
TEST(Table, TableOfAnotherBuildInUseIsLeftAndItsProcessNamed) {
    ScopedNamespace space;
    ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
    WriteFile(space.table(), OtherBuildsTable(4096));
    OtherBuildProcess other(space.table(), 5);
    ASSERT_TRUE(other.ready());
    const std::vector<char> before = ReadFile(space.table());

    const Text name = UniqueName("refused");
    const Answer answer = TimedLock(name, "me");
    EXPECT_EQ(answer.code, ErrorCreateFailed);
    EXPECT_LT(answer.elapsedMs, kAtOnceMs);
    EXPECT_EQ(platform::NamespaceInUseByAnotherBuild(), other.pid());
    EXPECT_EQ(ReadFile(space.table()), before);

    const std::string expected =
        "the namespace is in use by another build of VARNO (process " + std::to_string(other.pid()) + ")";
    const auto [status, said] = RunTool({"run", ToUtf8(name), "--", "true"});
    EXPECT_EQ(status, 70);
    EXPECT_NE(said.find(expected), std::string::npos) << said;

    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        other.End();
    });
    const auto [waited, waitSaid] = RunTool({"run", ToUtf8(name), "--wait", "20", "--", "true"});
    ender.join();
    EXPECT_EQ(waited, 0) << waitSaid;
    EXPECT_EQ(VersionAt(space.table()), platform::posix::kTableVersion);
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// Processes that all come to a table of another build at once: one
// replaces it, and every one of them ends in that one new table. A process
// of the old build that holds the old guard as the replacer comes (about to
// register) finds the registrations taken, and the guard unrecoverable
// once it lets go.
TEST(Table, ReplacersAndAnOldBuildProcessRacingMeetInOneTable) {
    ScopedNamespace space;
    ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
    WriteFile(space.table(), OtherBuildsTable(0));

    int oldReady[2];
    int oldVerdict[2];
    ASSERT_EQ(pipe2(oldReady, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(oldVerdict, O_CLOEXEC), 0);
    const fs::path path = space.table();
    const pid_t oldBuild = Spawn([&] {
        MappedTable old(path);
        if (pthread_mutex_lock(&old->guard) != 0 || write(oldReady[1], "y", 1) != 1) return false;
        // Holds the guard until a replacer holds every registration.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock all {};
        for (int round = 0; round < 4000; ++round) {
            all = {};
            all.l_type = F_WRLCK;
            all.l_whence = SEEK_SET;
            all.l_start = platform::posix::kProcessLockBase;
            all.l_len = platform::posix::kRegistrationSpan;
            if (fcntl(fd, F_OFD_GETLK, &all) == 0 && all.l_type != F_UNLCK) break;
            usleep(1000);
        }
        struct flock mine {};
        mine.l_type = F_WRLCK;
        mine.l_whence = SEEK_SET;
        mine.l_start = platform::posix::ProcessLockOffset(0);
        mine.l_len = 1;
        const bool registered = fcntl(fd, F_OFD_SETLK, &mine) == 0;
        pthread_mutex_unlock(&old->guard);
        // The replacer has it next, and leaves it unrecoverable.
        int again = 0;
        for (int round = 0; round < 4000; ++round) {
            again = pthread_mutex_trylock(&old->guard);
            if (again == 0) pthread_mutex_unlock(&old->guard);
            if (again == ENOTRECOVERABLE) break;
            usleep(1000);
        }
        const char verdict = !registered && again == ENOTRECOVERABLE ? 'y' : 'n';
        return write(oldVerdict[1], &verdict, 1) == 1;
    });
    char byte = 0;
    ASSERT_EQ(read(oldReady[0], &byte, 1), 1);

    constexpr int kReplacers = 6;
    int go[2];
    int told[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    std::vector<Text> names;
    std::vector<pid_t> replacers;
    for (int i = 0; i < kReplacers; ++i) {
        names.push_back(UniqueName("racer"));
        const Text name = names.back();
        replacers.push_back(Spawn([&, name] {
            close(done[1]);  // its end comes with the parent's close
            char start = 0;
            if (read(go[0], &start, 1) != 1) return false;
            const bool taken = Lock(1, name.c_str(), u"racer", nullptr, nullptr) == LockTaken;
            const char result = taken ? 'y' : 'n';
            if (write(told[1], &result, 1) != 1) return false;
            char end = 0;
            return read(done[0], &end, 1) >= 0 && taken;
        }));
    }
    for (int i = 0; i < kReplacers; ++i) ASSERT_EQ(write(go[1], "g", 1), 1);
    int taken = 0;
    for (int i = 0; i < kReplacers; ++i) {
        char result = 0;
        ASSERT_EQ(read(told[0], &result, 1), 1);
        taken += result == 'y' ? 1 : 0;
    }
    EXPECT_EQ(taken, kReplacers);
    {
        MappedTable table(space.table());
        EXPECT_EQ(table->version, platform::posix::kTableVersion);
        for (const Text& name : names) EXPECT_GE(SlotOf(table, name), 0);
    }
    close(done[1]);
    for (const pid_t replacer : replacers) EXPECT_TRUE(Passed(replacer));
    char verdict = 0;
    ASSERT_EQ(read(oldVerdict[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y');
    EXPECT_TRUE(Passed(oldBuild));
    for (int fd : {oldReady[0], oldReady[1], oldVerdict[0], oldVerdict[1], go[0], go[1], told[0], told[1], done[0]}) {
        close(fd);
    }
}

// --- A table damaged by another process -----------------------------------------

// Whatever a process writes into the table, Lock never reports a lock taken
// that another process holds: the name's byte, which the kernel keeps for
// the holder, is the last word. Once the holder is gone the name works
// again.
TEST(Table, DamagedTableNeverHandsOutALockAnotherProcessHolds) {
    struct Case {
        const char* label;
        std::function<void(MappedTable&, std::size_t slot)> damage;
    };
    const std::vector<Case> cases = {
        {"index entry zeroed", [](MappedTable& t, std::size_t slot) { t.slot(slot).entry = 0; }},
        {"futex word zeroed", [](MappedTable& t, std::size_t slot) { t.slot(slot).mutex.__data.__lock = 0; }},
        {"name changed", [](MappedTable& t, std::size_t slot) { NameIn(t, slot)[0] ^= 1; }},
        {"name's place past the names",
         [](MappedTable& t, std::size_t slot) { t.slot(slot).nameAt = platform::posix::kSegmentNameGranules; }},
        {"name's place moved", [](MappedTable& t, std::size_t slot) { t.slot(slot).nameAt += 7; }},
        {"bucket emptied",
         [](MappedTable& t, std::size_t) { std::memset(t.segment(0).buckets, 0, sizeof t.segment(0).buckets); }},
        {"chain made a loop",
         [](MappedTable& t, std::size_t slot) { t.slot(slot).next = static_cast<std::uint32_t>(slot + 1); }},
        {"segment count past the file", [](MappedTable& t, std::size_t) { t->segmentCount = 200; }},
        {"segment count past the most there may be", [](MappedTable& t, std::size_t) { t->segmentCount = ~0u; }},
        {"segment count zero", [](MappedTable& t, std::size_t) { t->segmentCount = 0; }},
        {"all but the header zeroed",
         [](MappedTable& t, std::size_t) {
             std::memset(t->processIds, 0, sizeof t->processIds);
             for (std::size_t segment = 0; segment < t.segments(); ++segment) {
                 std::memset(&t.segment(segment), 0, sizeof(platform::posix::ObjectSegment));
             }
         }},
    };
    for (const Case& damaged : cases) {
        SCOPED_TRACE(damaged.label);
        ScopedNamespace space;
        const Text name = UniqueName("scribbled");
        Peer holder;
        ASSERT_EQ(PeerLockAny(holder, name, "holder").code, LockTaken);
        {
            MappedTable table(space.table());
            const int slot = SlotOf(table, name);
            ASSERT_GE(slot, 0);
            damaged.damage(table, static_cast<std::size_t>(slot));
        }
        const Answer answer = TimedLock(name, "me");
        EXPECT_TRUE(answer.code == ErrorCreateFailed || answer.code == LockHeldElsewhere) << std::hex << answer.code;
        EXPECT_EQ(ToUtf8(RecordedHolder(name)), "holder");
        EXPECT_NE(Unlock(1, name.c_str()), ErrorAbandoned);

        holder.Kill();
        EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    }
}

// One index entry zeroed, then its slot made over for another name while a
// process still has a handle to the first: that handle's wait finds the new
// object's mutex free. The claim it takes is on its own name, which another
// process holds meanwhile in a slot of its own, so the wait fails; a claim on
// the name now in the slot would have made two holders of one lock.
TEST(Table, SlotMadeOverAfterADamagedEntryLendsItsNameToNoHandle) {
    ScopedNamespace space;
    const Text first = UniqueName("first");
    const Text other = UniqueName("other");
    const platform::CreatedMutex created = platform::CreateNamedMutex(first.c_str());
    ASSERT_NE(created.handle, nullptr);
    ASSERT_FALSE(created.existed);
    platform::UniqueMutex handle(created.handle);
    ASSERT_TRUE(platform::ReleaseMutexOnce(handle.get()));
    MappedTable table(space.table());
    const int slot = SlotOf(table, first);
    ASSERT_GE(slot, 0);
    __atomic_store_n(&table.slot(slot).entry, 0u, __ATOMIC_RELEASE);
    // The search for an unused slot begins there again, as after a free.
    table.segmentOf(slot).slotHint = static_cast<std::uint32_t>(slot);

    Peer reuser;
    ASSERT_EQ(PeerLockAny(reuser, other, "reuser").code, LockTaken);
    ASSERT_EQ(SlotOf(table, other), slot);  // the damaged slot, made over
    Peer holder;
    ASSERT_EQ(PeerLockAny(holder, first, "holder").code, LockTaken);
    ASSERT_NE(SlotOf(table, first), slot);
    ASSERT_EQ(PeerUnlockAny(reuser, other).code, Unlocked);

    const platform::WaitOutcome outcome = platform::WaitForMutex(handle.get(), 0);
    EXPECT_NE(outcome, platform::WaitOutcome::Acquired);
    EXPECT_NE(outcome, platform::WaitOutcome::Abandoned);
    if (outcome == platform::WaitOutcome::Acquired || outcome == platform::WaitOutcome::Abandoned) {
        platform::ReleaseMutexOnce(handle.get());
    }
    EXPECT_TRUE(Claimed(space, NameHash(first.data(), first.size())));
    const Answer contended = TimedLock(first, "me");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "holder");
    handle.reset();
    EXPECT_EQ(PeerUnlockAny(holder, first).code, Unlocked);
    EXPECT_EQ(TimedLock(first, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(first).code, Unlocked);
}

// A head of the line that waited too long keeps newcomers out until the
// line moves on. When that holder then ends holding the mutex, a wait of no
// time at all still takes the abandoned mutex rather than calling it held.
TEST(Table, AbandonedMutexIsTakenWithoutWaitWhileNewcomersAreKeptOut) {
    ScopedNamespace space;
    const Text name = UniqueName("kept-out");
    decltype(platform::CreatedMutex::handle) made = nullptr;
    std::thread([&] { made = platform::CreateNamedMutex(name.c_str()).handle; }).join();  // ends holding it
    ASSERT_NE(made, nullptr);
    platform::UniqueMutex handle(made);
    MappedTable table(space.table());
    const int slot = SlotOf(table, name);
    ASSERT_GE(slot, 0);
    __atomic_store_n(&table.slot(slot).starving, 1u, __ATOMIC_RELEASE);
    EXPECT_EQ(platform::WaitForMutex(handle.get(), 0), platform::WaitOutcome::Abandoned);
    EXPECT_TRUE(platform::ReleaseMutexOnce(handle.get()));
}

// --- A table removed under a process -------------------------------------------

// A table file removed while a process has it mapped (by hand, by a cleaner,
// with its whole folder) is not where that process makes objects any more:
// it uses the table now in the folder, as the processes after it do, so they
// exclude each other. What it still holds in the removed one stays its own.
TEST(Table, TableRemovedUnderAProcessIsNotUsedForNewObjects) {
    struct Case {
        const char* label;
        bool holding;
        bool wholeFolder;
    };
    for (const Case& removed : {Case{"file removed", false, false}, Case{"file removed, a lock held", true, false},
                                Case{"folder removed", false, true}}) {
        SCOPED_TRACE(removed.label);
        ScopedNamespace space;
        const Text before = UniqueName("before");
        const Text after = UniqueName("after");
        ASSERT_EQ(TimedLock(before, "me").code, LockTaken);
        if (!removed.holding) {
            ASSERT_EQ(TimedUnlock(before).code, Unlocked);
        }
        if (removed.wholeFolder) {
            fs::remove_all(space.folder());
        } else {
            fs::remove(space.table());
        }
        Peer peer;
        ASSERT_EQ(PeerLockAny(peer, after, "peer").code, LockTaken);
        const Answer contended = TimedLock(after, "me");
        EXPECT_EQ(contended.code, LockHeldElsewhere);
        EXPECT_EQ(contended.holder, "peer");
        EXPECT_EQ(PeerUnlockAny(peer, after).code, Unlocked);
        EXPECT_EQ(TimedLock(after, "me").code, LockTaken);
        EXPECT_EQ(PeerLockAny(peer, after, "peer").code, LockHeldElsewhere);
        EXPECT_EQ(TimedUnlock(after).code, Unlocked);
        if (removed.holding) {
            EXPECT_EQ(TimedUnlock(before).code, Unlocked);
        }
    }
}

// --- Names, and nothing left behind ------------------------------------------------

Text Units(std::size_t count, VarnoChar unit) { return Text(count, unit); }

// Every name of 1 to 260 units is an object of its own, whatever its units
// (its UTF-8 may be far longer than a file name); locked and given up,
// locked by processes that are then killed, they leave the table empty and
// nothing but the table in the folder.
TEST(Table, NamesOfEveryShapeLeaveNothingBehind) {
    ScopedNamespace space;
    const Text prefix = UniqueName("shape");
    const Text pair = u"\U0001F512";
    Text pairs;
    for (int i = 0; i < 130; ++i) pairs += pair;
    const std::vector<Text> names = {
        u"a",
        u".",
        u"..",
        Text(kTableFileName, kTableFileName + std::strlen(kTableFileName)),
        prefix + u"/a/b",
        prefix + u"/../../x",
        prefix + Text(u"\x01\t\n\x1F\x7F\x85"),
        prefix + Text(1, static_cast<VarnoChar>(0xD800)) + u"x",
        prefix + Text(1, static_cast<VarnoChar>(0xDFFF)),
        Text{static_cast<VarnoChar>(0xDC00), static_cast<VarnoChar>(0xD800)},
        u"Case",
        u"case",
        Units(kMaxLockNameUnits, u'x'),
        Units(kMaxLockNameUnits - 1, u'x'),
        Units(kMaxLockNameUnits, static_cast<VarnoChar>(0xE9)),  // 520 bytes of UTF-8
        pairs,                                                   // 260 units, 520 bytes
        Units(kMaxLockNameUnits, static_cast<VarnoChar>(0xFFFF)),
    };
    for (const Text& name : names) {
        SCOPED_TRACE(ToToken(name));
        EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    }
    MappedTable table(space.table());
    EXPECT_EQ(LiveSlots(table), names.size());  // one object each
    for (const Text& name : names) EXPECT_GE(SlotOf(table, name), 0) << ToToken(name);
    for (const Text& name : names) EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_EQ(TimedLock(Units(kMaxLockNameUnits + 1, u'x'), "me").code, ErrorCreateFailed);
    EXPECT_EQ(LiveSlots(table), 0u);

    // Processes killed holding them: one with locks, one with bare handles.
    {
        Peer locker, opener;
        for (const Text& name : names) {
            ASSERT_EQ(PeerLockAny(locker, name, "locker").code, LockTaken) << ToToken(name);
            ASSERT_EQ(opener.Ask("open " + ToToken(name)), "ok") << ToToken(name);
        }
        locker.Kill();
        opener.Kill();
    }
    for (const Text& name : names) {
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent) << ToToken(name);
    }

    // Many more, of random units and lengths, made and closed.
    std::mt19937 random(5);
    for (int i = 0; i < 3000; ++i) {
        Text name(1 + random() % kMaxLockNameUnits, u'a');
        for (VarnoChar& unit : name) {
            do {
                unit = static_cast<VarnoChar>(1 + random() % 0xFFFF);
            } while (unit == u'\\');
        }
        const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
        ASSERT_NE(created.handle, nullptr) << ToToken(name);
        EXPECT_FALSE(created.existed);
        EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
        platform::CloseMutex(created.handle);
    }
    EXPECT_EQ(LiveSlots(table), 0u);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(space.folder())) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{platform::posix::kClaimsFileName, kTableFileName}));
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
        int toParent[2];
        ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
        const pid_t stopped = Spawn([&] {
            if (pthread_mutex_lock(&table->guard) != 0 || write(toParent[1], "y", 1) != 1) return false;
            pause();
            return false;
        });
        char byte = 0;
        ASSERT_EQ(read(toParent[0], &byte, 1), 1);
        close(toParent[0]);
        close(toParent[1]);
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

// --- Damage that stays ------------------------------------------------------------

// The id of a thread that has ended.
pid_t EndedThreadId() {
    pid_t id = 0;
    std::thread([&] { id = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    return id;
}

// A guard owned by a thread that ended without the kernel marking it
// abandoned (its list of robust mutexes ran through a truncated table, say)
// is recognised and repaired by the next process that waits for it. Before,
// every later Lock of any process failed after its whole wait, for good,
// until the file was removed by hand.
TEST(Table, GuardOwnedByAThreadThatEndedUnmarkedIsRepaired) {
    ScopedNamespace space;
    const Text before = UniqueName("before");
    ASSERT_EQ(TimedLock(before, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(before).code, Unlocked);
    {
        MappedTable table(space.table());
        const pid_t ended = EndedThreadId();
        __atomic_store_n(&table->guard.__data.__owner, ended, __ATOMIC_RELAXED);
        __atomic_store_n(&table->guard.__data.__lock, ended, __ATOMIC_RELEASE);
    }
    const Text name = UniqueName("after");
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    Peer peer;
    const Answer other = PeerLockAny(peer, before, "peer");
    EXPECT_EQ(other.code, LockTaken);
    EXPECT_LT(other.elapsedMs, kAtOnceMs);
    EXPECT_EQ(PeerUnlockAny(peer, before).code, Unlocked);
}

// The table truncated to its first segment while a process held the guard,
// which then dies: a process that maps the segments cut off takes the guard
// as abandoned and gives the file its length back (as empty slots) before
// it touches them. Before, the repair touched them and the process ended by
// SIGBUS.
TEST(Table, TableTruncatedUnderTheGuardEndsNoProcessThatRepairsIt) {
    ScopedNamespace space;
    constexpr std::size_t kMakers = 5;
    ObjectMakers makers(kMakers, 1000, "cut-", false);
    ASSERT_EQ(makers.MakeAll(), kMakers);
    {
        MappedTable table(space.table());
        ASSERT_GT(table.segments(), 1u);
    }
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t repairer = Spawn([&] {
        const Text first = UniqueName("first");
        if (TimedLock(first, "repairer").code != LockTaken || TimedUnlock(first).code != Unlocked) return false;
        char byte = 0;
        if (write(ready[1], "y", 1) != 1 || read(go[0], &byte, 1) != 1) return false;
        const Text second = UniqueName("second");
        return TimedLock(second, "repairer").code == LockTaken && TimedUnlock(second).code == Unlocked;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    MappedTable table(space.table());
    const pid_t holder = Spawn([&] {
        if (pthread_mutex_lock(&table->guard) != 0 || write(ready[1], "y", 1) != 1) return false;
        pause();
        return false;
    });
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(truncate(space.table().c_str(), static_cast<off_t>(platform::posix::TableFileBytes(1))), 0);
    KillChild(holder);
    ASSERT_EQ(write(go[1], "y", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(repairer, &status, 0), repairer);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    const Text last = UniqueName("last");
    EXPECT_EQ(TimedLock(last, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(last).code, Unlocked);
}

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
             const bool held = read(toParent[0], &byte, 1) == 1;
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
