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
#include <pthread.h>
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

// Gives the file its size (its blocks first, so that a full file system is
// an error, never SIGBUS) and maps it, over this process's mapping of an
// earlier one if it has one, so that a give-back in flight always meets a
// mapping.
bool MapClaims(Table& table, const Fd& fd, const struct stat& info) noexcept {
    const auto size = static_cast<off_t>(posix::kClaimsBytes);
    if (info.st_size < size &&
        !AllocateBlocks(fd.get(), info.st_size, static_cast<std::size_t>(size - info.st_size), true)) {
        return false;
    }
    void* const at = table.claimWords;
    void* memory = systemCalls.mmap(at, posix::kClaimsBytes, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | (at != nullptr ? MAP_FIXED : 0), fd.get(), 0);
    if (memory == MAP_FAILED) return false;
    table.claimWords = static_cast<posix::ClaimsFile*>(memory);
    return true;
}

}  // namespace

bool AttachClaims(const TableGuard&, Table& table) noexcept {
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
    return true;
}

// Whether this process's claims file is the one the table records.
bool ClaimsCurrent(const Table& table) noexcept {
    return table.claims >= 0 && table.claimWords != nullptr &&
           std::atomic_ref(table.shared->claimsInode).load() == table.claimsInode &&
           std::atomic_ref(table.shared->claimsDevice).load() == static_cast<std::uint64_t>(table.claimsDevice);
}

// A number's generation wraps after 2^19 registrations under it: a claim
// left that long ago by a process that is gone is the one claim that could
// pass for a live one.
void BecomeClaimant(const TableGuard&, Table& table) noexcept {
    std::atomic_ref generation(table.claimWords->generations[table.process]);
    table.claimant.store(posix::Claimant(table.process, generation.fetch_add(1) + 1));
}

void UnmapClaims(Table& table) noexcept {
    if (table.claimWords != nullptr) systemCalls.munmap(table.claimWords, posix::kClaimsBytes);
    table.claimWords = nullptr;
    table.claimant.store(0);
}

// --- Claims -------------------------------------------------------------------

namespace {

constexpr std::size_t kNoPlace = posix::kClaimWords;

std::atomic_ref<std::uint64_t> WordAt(const Table& table, std::size_t place) noexcept {
    return std::atomic_ref<std::uint64_t>(table.claimWords->words[place & (posix::kClaimWords - 1)]);
}

// Whether the claimant's number has been taken again since (or is no
// number at all): its claim is nobody's, as the words alone tell.
bool Outlived(const Table& table, std::uint32_t claimant) noexcept {
    const std::uint32_t process = posix::ClaimantProcess(claimant);
    if (process >= kTableProcesses) return true;
    const std::uint32_t generation = std::atomic_ref(table.claimWords->generations[process]).load();
    return posix::ClaimantGeneration(claimant) != (generation & posix::kClaimGenerationMask);
}

// Whether a claim counts: its claimant's generation is its number's still,
// and the number is registered. The one lookup in the kernel's record goes
// to the table file's registrations, as many as the processes: it is made
// only for a name another process claims.
bool Counts(const Table& table, std::uint32_t claimant) noexcept {
    return claimant != 0 && !Outlived(table, claimant) && ProcessAlive(table, posix::ClaimantProcess(claimant));
}

// Whether a word of the name other than the one at `own` names another
// claimant that counts.
bool ClaimedBesides(const Table& table, std::uint64_t hash, std::size_t own, std::uint32_t self) noexcept {
    const std::uint32_t key = posix::ClaimKey(hash);
    const std::size_t home = posix::ClaimHome(hash);
    for (std::size_t step = 0; step < posix::kClaimWords; ++step) {
        const std::size_t place = (home + step) & (posix::kClaimWords - 1);
        const std::uint64_t word = WordAt(table, place).load();
        if (word == 0) return false;
        const std::uint32_t claimant = posix::ClaimantOf(word);
        if (place != own && posix::KeyOf(word) == key && claimant != self && Counts(table, claimant)) return true;
    }
    return false;
}

enum class Claim { Taken, Elsewhere, Full };

// One look along the name's run of words, from its home to the first 0.
Claim TryClaim(const Table& table, std::uint64_t hash) noexcept {
    const std::uint32_t self = table.claimant.load();
    if (self == 0 || table.claimWords == nullptr) return Claim::Full;
    const std::uint32_t key = posix::ClaimKey(hash);
    const std::size_t home = posix::ClaimHome(hash);
    const std::uint64_t mine = posix::ClaimWord(self, key);
    for (;;) {
        // The name's own word, given back or left by a claimant that does
        // not count, serves first; else the first word given back or
        // outlived, else the 0 that ends the run.
        std::size_t own = kNoPlace;
        std::size_t room = kNoPlace;
        std::uint64_t ownWas = 0;
        std::uint64_t roomWas = 0;
        for (std::size_t step = 0; step < posix::kClaimWords; ++step) {
            const std::size_t place = (home + step) & (posix::kClaimWords - 1);
            const std::uint64_t word = WordAt(table, place).load();
            if (word == 0) {
                if (room == kNoPlace) room = place;
                break;
            }
            const std::uint32_t claimant = posix::ClaimantOf(word);
            if (posix::KeyOf(word) == key) {
                if (claimant == self) return Claim::Taken;
                if (Counts(table, claimant)) return Claim::Elsewhere;
                if (own == kNoPlace) {
                    own = place;
                    ownWas = word;
                }
            } else if (room == kNoPlace && (claimant == 0 || Outlived(table, claimant))) {
                room = place;
                roomWas = word;
            }
        }
        const std::size_t place = own != kNoPlace ? own : room;
        std::uint64_t was = own != kNoPlace ? ownWas : roomWas;
        if (place == kNoPlace) return Claim::Full;
        // Changed meanwhile: looked at again.
        if (!WordAt(table, place).compare_exchange_strong(was, mine)) continue;
        // Two processes that claim one name at once (only a damaged table
        // lets them) may set words of it in two places: each looks again
        // after its own is set, so that at least one sees the other's, and
        // the one that does gives its own back.
        if (!ClaimedBesides(table, hash, place, self)) return Claim::Taken;
        std::uint64_t taken = mine;
        WordAt(table, place).compare_exchange_strong(taken, posix::ClaimWord(0, key));
        return Claim::Elsewhere;
    }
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

namespace {

// Every word of the run from home with key that names this process, given
// back; its place stays set, for the run of words past it.
void GiveBack(const Table& table, std::size_t home, std::uint32_t key) noexcept {
    if (table.claimWords == nullptr) return;
    const std::uint64_t mine = posix::ClaimWord(table.claimant.load(), key);
    for (std::size_t step = 0; step < posix::kClaimWords; ++step) {
        const std::size_t place = (home + step) & (posix::kClaimWords - 1);
        std::uint64_t word = WordAt(table, place).load();
        if (word == 0) return;
        if (word == mine) WordAt(table, place).compare_exchange_strong(word, posix::ClaimWord(0, key));
    }
}

}  // namespace

void GiveNameBack(const Table& table, std::uint64_t hash) noexcept {
    GiveBack(table, posix::ClaimHome(hash), posix::ClaimKey(hash));
}

// --- Holders beyond a slot's own ------------------------------------------------
//
// Words of the same hash, one for each such holder of the slot (a key of
// their own, which no name's key is), held alike by any number of
// processes at once.

bool HoldBeyond(const Table& table, std::size_t slot) noexcept {
    const std::uint32_t self = table.claimant.load();
    if (self == 0 || table.claimWords == nullptr) return false;
    const std::uint32_t key = posix::HolderKey(slot);
    const std::size_t home = posix::HolderHome(slot);
    const std::uint64_t mine = posix::ClaimWord(self, key);
    for (;;) {
        std::size_t room = kNoPlace;
        std::uint64_t roomWas = 0;
        for (std::size_t step = 0; step < posix::kClaimWords; ++step) {
            const std::size_t place = (home + step) & (posix::kClaimWords - 1);
            const std::uint64_t word = WordAt(table, place).load();
            if (word == mine) return true;
            const std::uint32_t claimant = posix::ClaimantOf(word);
            if (room == kNoPlace && (word == 0 || claimant == 0 || Outlived(table, claimant))) {
                room = place;
                roomWas = word;
            }
            if (word == 0) break;
        }
        if (room == kNoPlace) return false;
        if (WordAt(table, room).compare_exchange_strong(roomWas, mine)) return true;
    }
}

void StopHoldingBeyond(const Table& table, std::size_t slot) noexcept {
    GiveBack(table, posix::HolderHome(slot), posix::HolderKey(slot));
}

// A failure to ask the kernel about a registration counts as held: nothing
// is freed on a guess.
bool HeldBeyondElsewhere(const Table& table, std::size_t slot) noexcept {
    if (table.claimWords == nullptr) return true;
    const std::uint32_t self = table.claimant.load();
    const std::uint32_t key = posix::HolderKey(slot);
    const std::size_t home = posix::HolderHome(slot);
    for (std::size_t step = 0; step < posix::kClaimWords; ++step) {
        const std::size_t place = (home + step) & (posix::kClaimWords - 1);
        const std::uint64_t word = WordAt(table, place).load();
        if (word == 0) return false;
        const std::uint32_t claimant = posix::ClaimantOf(word);
        if (posix::KeyOf(word) == key && claimant != self && Counts(table, claimant)) return true;
    }
    return false;
}

// --- Threads that end owning -------------------------------------------------

namespace {

// Gives up the calling thread's claims on the names it owns as it ends,
// before the kernel marks their mutexes abandoned. The rest of what this
// process knows of them stays: the table stays mapped until the kernel has
// done so, and a wait here that acquires one afterwards sets it right.
void ReleaseNamesOfEndingThread(void*) noexcept;

pthread_key_t endingThreads;
[[gnu::tls_model("initial-exec")]] thread_local bool watchedThread = false;

void WatchThisThread() noexcept {
    if (watchedThread) return;
    watchedThread = pthread_setspecific(endingThreads, &watchedThread) == 0;
}

void ReleaseNamesOfEndingThread(void*) noexcept {
    // A destructor that runs after this one and acquires watches anew.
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

void WatchEndingThreads() noexcept { pthread_key_create(&endingThreads, ReleaseNamesOfEndingThread); }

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
