// Claims: the word of the claims file (object_table.h) that names this
// process's registration for each name a thread of it owns, and ownership
// by thread that goes with it. An acquisition that finds a name claimed by
// another live registration fails: only a table damaged by hand, or a
// process that is ending, can make that happen.
//
// Divisions:
// - The claims file: finding it, giving it its size, mapping it.
// - Claims: taking and giving back a name's word.
// - Threads that end owning: their claims go before the kernel marks their
//   mutexes abandoned.
// - Ownership: becoming and ceasing to be an owner.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/thread_id.h"

namespace varno::platform::objects {

using posix::systemCalls;
using posix::ThreadId;

// --- The claims file ----------------------------------------------------------

// The claims file, made when missing (empty, until MapClaims gives it its
// size): apart from the table, so that damage to the table leaves the
// claims alone. When expected is given, only that very file serves (errno
// ESTALE otherwise). info receives what it is.
Fd OpenClaims(int folder, const struct stat* expected, struct stat* info) noexcept {
    Fd fd(posix::OpenAt(folder, posix::kClaimsFileName, O_RDWR | O_CREAT | posix::kOpenFlags, 0600));
    if (!fd.valid() || systemCalls.fstat(fd.get(), info) != 0) return Fd();
    if (!S_ISREG(info->st_mode)) {
        errno = EACCES;
        return Fd();
    }
    if (expected != nullptr && (info->st_dev != expected->st_dev || info->st_ino != expected->st_ino)) {
        errno = ESTALE;
        return Fd();
    }
    return fd;
}

namespace {

bool Recorded(const ObjectTable& shared, const struct stat& info) noexcept {
    return std::atomic_ref(shared.claimsDevice).load() == static_cast<std::uint64_t>(info.st_dev) &&
           std::atomic_ref(shared.claimsInode).load() == static_cast<std::uint64_t>(info.st_ino);
}

// Whether a process other than this one holds a registration: one lookup
// over every registration's byte.
bool OthersRegistered(const Table& table) noexcept {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = posix::ProcessLockOffset(0);
    range.l_len = static_cast<off_t>(kTableProcesses);
    while (systemCalls.lockRange(table.fd, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) return true;
    }
    return range.l_type != F_UNLCK;
}

// Gives the file its header and first level (their blocks first, so that a
// full file system is an error, never SIGBUS) and maps room for every level,
// over this process's mapping of an earlier file if it has one, so that a
// give-back in flight always meets a mapping. A level is only looked at
// once the file is seen to hold it.
bool MapClaims(Table& table, const Fd& fd, const struct stat& info) noexcept {
    const auto first = static_cast<off_t>(posix::ClaimsFileBytes(1));
    if (info.st_size < first &&
        !AllocateBlocks(fd.get(), info.st_size, static_cast<std::size_t>(first - info.st_size), true)) {
        return false;
    }
    void* const at = table.claimsHeader;
    void* memory = systemCalls.mmap(at, posix::kClaimsMapBytes, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | (at != nullptr ? MAP_FIXED : 0), fd.get(), 0);
    if (memory == MAP_FAILED) return false;
    auto* header = static_cast<posix::ClaimsHeader*>(memory);
    std::atomic_ref levels(header->levels);
    if (levels.load() == 0) levels.store(1);
    table.claimsHeader = header;
    table.claimWords = posix::ClaimWords(header);
    table.claimLevels.store(static_cast<std::uint32_t>(
        posix::LevelsHeld(static_cast<std::uint64_t>(info.st_size < first ? first : info.st_size))));
    return true;
}

}  // namespace

bool AttachClaims(const TableGuard& guard, Table& table) noexcept {
    ObjectTable& shared = *table.shared;
    const bool recorded = std::atomic_ref(shared.claimsInode).load() != 0;
    struct stat info {};
    Fd fd(posix::OpenAt(table.folder, posix::kClaimsFileName, O_RDWR | posix::kOpenFlags));
    if (fd.valid()) {
        if (systemCalls.fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    const bool known = fd.valid() && (!recorded || Recorded(shared, info));
    if (!known) {
        // The claims of the table's processes lie in a file that is gone
        // (or that another took the place of): a new one serves only once
        // none of them is left to hold one.
        if (recorded && OthersRegistered(table)) {
            errno = ESTALE;
            return false;
        }
        if (!fd.valid()) {
            fd = OpenClaims(table.folder, nullptr, &info);
            if (!fd.valid()) return false;
        }
    }
    if (!MapClaims(table, fd, info)) return false;
    if (table.claims >= 0) systemCalls.close(table.claims);
    table.claims = fd.release();
    table.claimsDevice = info.st_dev;
    table.claimsInode = info.st_ino;
    if (!known || !recorded) {
        std::atomic_ref(shared.claimsDevice).store(static_cast<std::uint64_t>(info.st_dev));
        std::atomic_ref(shared.claimsInode).store(static_cast<std::uint64_t>(info.st_ino));
    }
    MeetClaimLevels(guard, table);
    return true;
}

// Whether this process's claims file is the one the table records.
bool ClaimsCurrent(const Table& table) noexcept {
    return table.claims >= 0 && table.claimsHeader != nullptr &&
           std::atomic_ref(table.shared->claimsInode).load() == table.claimsInode &&
           std::atomic_ref(table.shared->claimsDevice).load() == static_cast<std::uint64_t>(table.claimsDevice);
}

// The blocks first, then the count: a process that dies in between leaves
// blocks the next one gives again.
void MeetClaimLevels(const TableGuard&, Table& table) noexcept {
    if (table.claimsHeader == nullptr) return;
    std::atomic_ref levels(table.claimsHeader->levels);
    const std::size_t counted = levels.load();
    const std::size_t wanted = posix::LevelsFor(table.segmentCount);
    if (counted >= wanted || counted == 0) return;
    const std::size_t from = posix::ClaimsFileBytes(counted);
    if (!AllocateBlocks(table.claims, static_cast<off_t>(from), posix::ClaimsFileBytes(wanted) - from, true)) return;
    table.claimLevels.store(static_cast<std::uint32_t>(wanted));
    levels.store(static_cast<std::uint32_t>(wanted));
}

// A number's generation wraps after 2^19 registrations under it: a claim
// left that long ago by a process that is gone is the one claim that could
// pass for a live one.
void BecomeClaimant(const TableGuard&, Table& table) noexcept {
    std::atomic_ref generation(table.claimsHeader->generations[table.process]);
    table.claimant.store(posix::Claimant(table.process, generation.fetch_add(1) + 1));
}

void UnmapClaims(Table& table) noexcept {
    if (table.claimsHeader != nullptr) systemCalls.munmap(table.claimsHeader, posix::kClaimsMapBytes);
    table.claimsHeader = nullptr;
    table.claimWords = nullptr;
    table.claimLevels.store(0);
    table.claimant.store(0);
}

// --- Claims -------------------------------------------------------------------

namespace {

struct Place {
    std::size_t level = posix::kClaimLevels;  // kClaimLevels: none
    std::size_t at = 0;
    std::uint64_t was = 0;
    bool found() const noexcept { return level < posix::kClaimLevels; }
};

std::atomic_ref<std::uint64_t> WordAt(const Table& table, std::size_t level, std::size_t at) noexcept {
    return std::atomic_ref<std::uint64_t>(table.claimWords[posix::LevelStart(level) + at]);
}

// The levels to look through: those the file is counted to have, once this
// process has seen the file hold them (a count past the file, which only
// damage makes, is not followed past it).
std::size_t LevelsInUse(const Table& table) noexcept {
    if (table.claimsHeader == nullptr) return 0;
    std::size_t counted = std::atomic_ref(table.claimsHeader->levels).load();
    if (counted > posix::kClaimLevels) counted = posix::kClaimLevels;
    const std::size_t seen = table.claimLevels.load();
    if (counted <= seen) return counted;
    struct stat info {};
    if (systemCalls.fstat(table.claims, &info) != 0) return seen;
    const std::size_t held = posix::LevelsHeld(static_cast<std::uint64_t>(info.st_size));
    table.claimLevels.store(static_cast<std::uint32_t>(held));
    return counted < held ? counted : held;
}

// Calls visit(level, at, word) for each word of the runs from hash's homes,
// every level's up to its first 0, until visit returns true (as this does).
template <class Visit>
bool EachOfRuns(const Table& table, std::size_t levels, std::uint64_t hash, Visit visit) noexcept {
    for (std::size_t level = 0; level < levels; ++level) {
        const std::size_t mask = posix::LevelWords(level) - 1;
        const std::size_t home = posix::ClaimHome(hash, level);
        for (std::size_t step = 0; step <= mask; ++step) {
            const std::size_t at = (home + step) & mask;
            const std::uint64_t word = WordAt(table, level, at).load();
            if (word == 0) break;
            if (visit(level, at, word)) return true;
        }
    }
    return false;
}

// Whether the claimant's number has been taken again since (or is no
// number at all): its claim is nobody's, as the words alone tell.
bool Outlived(const Table& table, std::uint32_t claimant) noexcept {
    const std::uint32_t process = posix::ClaimantProcess(claimant);
    if (process >= kTableProcesses) return true;
    const std::uint32_t generation = std::atomic_ref(table.claimsHeader->generations[process]).load();
    return posix::ClaimantGeneration(claimant) != (generation & posix::kClaimGenerationMask);
}

// Whether a claim counts: its claimant's generation is its number's still,
// and the number is registered. The one lookup in the kernel's record goes
// to the table file's registrations, as many as the processes: it is made
// only for a word of another process.
bool Counts(const Table& table, std::uint32_t claimant) noexcept {
    return claimant != 0 && !Outlived(table, claimant) && ProcessAlive(table, posix::ClaimantProcess(claimant));
}

// Where a new word of hash goes: the first place of its run in the newest
// level that is 0, given back or outlived; in an older level only when the
// newest has none.
Place Room(const Table& table, std::size_t levels, std::uint64_t hash) noexcept {
    for (std::size_t level = levels; level-- > 0;) {
        const std::size_t mask = posix::LevelWords(level) - 1;
        const std::size_t home = posix::ClaimHome(hash, level);
        for (std::size_t step = 0; step <= mask; ++step) {
            const std::size_t at = (home + step) & mask;
            const std::uint64_t word = WordAt(table, level, at).load();
            const std::uint32_t claimant = posix::ClaimantOf(word);
            if (word == 0 || claimant == 0 || Outlived(table, claimant)) return {level, at, word};
        }
    }
    return {};
}

// Whether a word of key other than the one at own names another claimant
// that counts. The levels are read again: a level added since this
// process's word was set is where another's may lie.
bool ClaimedBesides(const Table& table, std::uint64_t hash, std::uint32_t key, const Place& own,
                    std::uint32_t self) noexcept {
    return EachOfRuns(table, LevelsInUse(table), hash, [&](std::size_t level, std::size_t at, std::uint64_t word) {
        const std::uint32_t claimant = posix::ClaimantOf(word);
        return (level != own.level || at != own.at) && posix::KeyOf(word) == key && claimant != self &&
               Counts(table, claimant);
    });
}

enum class Claim { Taken, Elsewhere, Full };

// One look along the name's runs of words.
Claim TryClaim(const Table& table, std::uint64_t hash) noexcept {
    const std::uint32_t self = table.claimant.load();
    const std::size_t levels = LevelsInUse(table);
    if (self == 0 || levels == 0) return Claim::Full;
    const std::uint32_t key = posix::ClaimKey(hash);
    const std::uint64_t mine = posix::ClaimWord(self, key);
    for (;;) {
        // The name's own word, given back or left by a claimant that does
        // not count, serves first.
        Place place;
        bool taken = false;
        bool elsewhere = false;
        EachOfRuns(table, levels, hash, [&](std::size_t level, std::size_t at, std::uint64_t word) {
            if (posix::KeyOf(word) != key) return false;
            const std::uint32_t claimant = posix::ClaimantOf(word);
            if (claimant == self) return taken = true;
            if (Counts(table, claimant)) return elsewhere = true;
            if (!place.found()) place = {level, at, word};
            return false;
        });
        if (taken) return Claim::Taken;
        if (elsewhere) return Claim::Elsewhere;
        if (!place.found()) place = Room(table, levels, hash);
        if (!place.found()) return Claim::Full;
        // Changed meanwhile: looked at again.
        std::uint64_t was = place.was;
        if (!WordAt(table, place.level, place.at).compare_exchange_strong(was, mine)) continue;
        // Two processes that claim one name at once (only a damaged table
        // lets them) may set words of it in two places: each looks again
        // after its own is set, so that at least one sees the other's, and
        // the one that does gives its own back.
        if (!ClaimedBesides(table, hash, key, place, self)) return Claim::Taken;
        std::uint64_t set = mine;
        WordAt(table, place.level, place.at).compare_exchange_strong(set, posix::ClaimWord(0, key));
        return Claim::Elsewhere;
    }
}

// Every word of key in hash's runs that names this process, given back;
// its place stays set, for the run of words past it.
void GiveBack(const Table& table, std::uint64_t hash, std::uint32_t key) noexcept {
    const std::uint64_t mine = posix::ClaimWord(table.claimant.load(), key);
    EachOfRuns(table, LevelsInUse(table), hash, [&](std::size_t level, std::size_t at, std::uint64_t word) {
        if (word == mine) WordAt(table, level, at).compare_exchange_strong(word, posix::ClaimWord(0, key));
        return false;
    });
}

}  // namespace

// Takes the name's claim for this process, waiting up to graceMs for a
// process that is ending to let go of it.
bool ClaimName(const Table& table, std::uint64_t hash, std::uint32_t graceMs) noexcept {
    const timespec grace = Deadline(graceMs);
    for (;;) {
        switch (TryClaim(table, hash)) {
            case Claim::Taken:
                return true;
            case Claim::Full:
                errno = ENOSPC;
                return false;
            case Claim::Elsewhere:
                break;
        }
        if (Passed(grace)) {
            errno = EAGAIN;
            return false;
        }
        const timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
    }
}

void GiveNameBack(const Table& table, std::uint64_t hash) noexcept { GiveBack(table, hash, posix::ClaimKey(hash)); }

// --- Holders beyond a slot's own ------------------------------------------------
//
// Words of the same hash, one for each such holder of the slot (a key of
// their own, which no name's key is), held alike by any number of
// processes at once.

bool HoldBeyond(const Table& table, std::size_t slot) noexcept {
    const std::uint32_t self = table.claimant.load();
    const std::size_t levels = LevelsInUse(table);
    if (self == 0 || levels == 0) return false;
    const std::uint64_t hash = posix::HolderHash(slot);
    const std::uint64_t mine = posix::ClaimWord(self, posix::HolderKey(slot));
    const bool held =
        EachOfRuns(table, levels, hash, [&](std::size_t, std::size_t, std::uint64_t word) { return word == mine; });
    if (held) return true;
    for (;;) {
        Place place = Room(table, levels, hash);
        if (!place.found()) return false;
        if (WordAt(table, place.level, place.at).compare_exchange_strong(place.was, mine)) return true;
    }
}

void StopHoldingBeyond(const Table& table, std::size_t slot) noexcept {
    GiveBack(table, posix::HolderHash(slot), posix::HolderKey(slot));
}

// A failure to ask the kernel about a registration counts as held: nothing
// is freed on a guess.
bool HeldBeyondElsewhere(const Table& table, std::size_t slot) noexcept {
    if (table.claimsHeader == nullptr) return true;
    const std::uint32_t self = table.claimant.load();
    const std::uint32_t key = posix::HolderKey(slot);
    return EachOfRuns(table, LevelsInUse(table), posix::HolderHash(slot),
                      [&](std::size_t, std::size_t, std::uint64_t word) {
                          const std::uint32_t claimant = posix::ClaimantOf(word);
                          return posix::KeyOf(word) == key && claimant != self && Counts(table, claimant);
                      });
}

// --- Threads that end owning -------------------------------------------------

namespace {

// Gives up the calling thread's claims on the names it owns as it ends,
// before the kernel marks their mutexes abandoned. The rest of what this
// process knows of them stays: the table stays mapped until the kernel has
// done so, and a wait here that acquires one afterwards sets it right.
void ReleaseNamesOfEndingThread(void*) noexcept;

// Whether this thread has asked the thread-end hook for the step: a flag
// here keeps an acquisition's ask to one load.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool watchedThread = false;

void WatchThisThread() noexcept {
    if (watchedThread) return;
    platform::WatchThreadEnd(ReleaseNamesOfEndingThread, nullptr);
    watchedThread = true;
}

void ReleaseNamesOfEndingThread(void*) noexcept {
    // A step that runs after this one and acquires asks anew.
    watchedThread = false;
    const pid_t self = ThreadId();
    TablesLock hold;
    for (Table& table : tables) {
        if (table.shared == nullptr || table.owned.load() == 0) continue;
        for (std::size_t slot = 0; slot < table.segmentCount * kSegmentSlots; ++slot) {
            LocalSlot& local = LocalSlotOf(table, slot);
            if (local.owner.load() != self || !local.claimed.exchange(false)) continue;
            GiveNameBack(table, local.claimHash.load());
        }
    }
}

}  // namespace

// --- Ownership ------------------------------------------------------------------

// The calling thread owns the mutex of slot afresh, the name of hash claimed.
void BecomeOwner(Table& table, std::size_t slot, std::uint64_t hash) noexcept {
    LocalSlot& local = LocalSlotOf(table, slot);
    local.claimHash.store(hash);
    // A thread that ended owning it leaves its id behind, still counted.
    const pid_t previous = local.owner.load();
    local.depth.store(1);
    local.owner.store(ThreadId());
    local.claimed.store(true);
    if (previous == 0) table.owned.fetch_add(1);
    WatchThisThread();
}

void StopOwning(Table& table, std::size_t slot) noexcept {
    LocalSlot& local = LocalSlotOf(table, slot);
    local.claimed.store(false);
    local.depth.store(0);
    local.owner.store(0);
    table.owned.fetch_sub(1);
}

// Whether the calling thread owns the mutex of slot: this process's record
// says so and the mutex agrees (a thread that ended owning it may have left
// its id, since taken by a new thread).
bool OwnedHere(const Table& table, std::size_t slot) noexcept {
    const pid_t self = ThreadId();
    return LocalSlotOf(table, slot).owner.load() == self &&
           posix::MutexOwnerThread(SharedSlot(table, slot).mutex) == static_cast<std::uint32_t>(self);
}

}  // namespace varno::platform::objects
