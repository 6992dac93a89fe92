// Claims: the byte of the claims file that a process holds for each name a
// thread of it owns (object_table.h), and ownership by thread that goes
// with it. An acquisition that finds a name's byte held by another process
// fails: only a table damaged by hand can make that happen.
//
// Divisions:
// - The claims file.
// - Giving names back, and replacing a description that failed to.
// - Threads that end owning: their claims go before the kernel marks their
//   mutexes abandoned.
// - Ownership and claims: becoming and ceasing to be an owner, taking a
//   name's byte.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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

// The claims file, made when missing: an empty file for its byte-range
// locks alone, apart from the table's, whose registrations each claim would
// otherwise have to be checked against. When expected is given, only that
// very file serves (errno ESTALE otherwise). info receives what it is.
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
        // The bytes of the table's processes lie in a file that is gone (or
        // that another took the place of): a new one serves only once none
        // of them is left to hold one.
        if (recorded && OthersRegistered(table)) {
            errno = ESTALE;
            return false;
        }
        if (!fd.valid()) {
            fd = OpenClaims(table.folder, nullptr, &info);
            if (!fd.valid()) return false;
        }
    }
    if (table.claims >= 0) {
        // Taken over under the same number: a release in flight never
        // meets a closed one.
        if (systemCalls.dup3(fd.get(), table.claims, O_CLOEXEC) < 0) return false;
    } else {
        table.claims = fd.release();
    }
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
    return table.claims >= 0 && std::atomic_ref(table.shared->claimsInode).load() == table.claimsInode &&
           std::atomic_ref(table.shared->claimsDevice).load() == static_cast<std::uint64_t>(table.claimsDevice);
}

// --- Giving names back ------------------------------------------------------

namespace {

// A name's byte this process failed to give back would make every later
// owner of the name elsewhere fail. The claims' description is replaced by
// a new one of the same file, under the same number, holding the bytes of the
// names that threads of this process still own and of the slots it holds
// beyond their own holders. Caller holds the tables
// lock, so that no fork copies the new description half set up.
void ReplaceNames(Table& table) noexcept {
    struct stat expected {};
    expected.st_dev = table.claimsDevice;
    expected.st_ino = table.claimsInode;
    struct stat info {};
    const Fd fresh = OpenClaims(table.folder, &expected, &info);
    if (!fresh.valid() || systemCalls.dup3(fresh.get(), table.claims, O_CLOEXEC) < 0) return;
    for (std::size_t slot = 0; slot < table.segmentCount * kSegmentSlots; ++slot) {
        const LocalSlot& local = LocalSlotOf(table, slot);
        // A holder beyond the slot's own holds the slot's byte here too.
        if (local.overflowHolder) SetRange(table.claims, F_RDLCK, posix::HolderLockOffset(slot));
        if (!local.claimed.load()) continue;
        const off_t offset = posix::NameLockOffset(local.claimHash.load());
        SetRange(table.claims, F_WRLCK, offset);
        // Given up meanwhile: its owner's give-back may have gone to the
        // old description.
        if (!local.claimed.load()) SetRange(table.claims, F_UNLCK, offset);
    }
}

}  // namespace

void GiveNameBack(Table& table, std::uint64_t hash, bool holdingTablesLock) noexcept {
    if (SetRange(table.claims, F_UNLCK, posix::NameLockOffset(hash))) return;
    if (holdingTablesLock) {
        ReplaceNames(table);
    } else {
        TablesLock hold;
        ReplaceNames(table);
    }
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
            GiveNameBack(table, local.claimHash.load(), true);
        }
    }
}

}  // namespace

void WatchEndingThreads() noexcept { pthread_key_create(&endingThreads, ReleaseNamesOfEndingThread); }

// --- Ownership and claims ---------------------------------------------------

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

// Takes the name's byte for this process, waiting up to graceMs for a
// process that is ending to let go of it.
bool ClaimName(const Table& table, std::uint64_t hash, std::uint32_t graceMs) noexcept {
    const off_t offset = posix::NameLockOffset(hash);
    const timespec grace = Deadline(graceMs);
    for (;;) {
        if (SetRange(table.claims, F_WRLCK, offset)) return true;
        if ((errno != EAGAIN && errno != EACCES) || Passed(grace)) return false;
        const timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace varno::platform::objects
