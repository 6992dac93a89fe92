// Named mutexes with Windows' semantics, for the processes of one user.
//
// Every object of a namespace is a slot of its object table (object_table.h),
// one file in the namespace folder that each process maps once. glibc links
// the robust mutexes a thread owns into a per-thread list through the mutex
// memory, so a table stays mapped while any thread of the process owns one
// of its mutexes.
//
// An object exists while a handle to it does. A process with handles to an
// object sets its bit in the slot and counts them here; a killed process
// leaves its bit, but not its registration lock, which the kernel drops, so
// whoever looks next at the slot (or takes the registration over) clears
// the bit. The object is gone once no bit is left; its slot is made over
// once no thread owns its mutex either.
//
// A thread that acquires a mutex takes its name's byte in the claims file
// for the process, and gives it back before the release (or as the thread
// ends owning it). An acquisition that finds the byte held by another
// process fails: only a table damaged by hand can make that happen.
//
// A child of fork is a new process: it starts with no handles. Its copies
// of the descriptors share their open descriptions, and so the byte-range
// locks, with the parent's, so the child closes them, unmaps the tables,
// and registers anew when it next opens an object.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/limits.h"
#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/object_table.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace {

using posix::Fd;
using posix::kTableProcesses;
using posix::kTableSlots;
using posix::ObjectKind;
using posix::ObjectSlot;
using posix::ObjectTable;
using posix::systemCalls;
using posix::ThreadId;

// What this process knows of one object of a table.
struct LocalSlot {
    std::uint32_t handles = 0;  // this process's handles to it; under the tables lock
    // Which thread of this process owns the mutex, and how many times over;
    // written only by that thread, while it owns it.
    std::atomic<pid_t> owner{0};
    std::atomic<std::uint32_t> depth{0};
    // Whether this process holds the name's byte for that owner; cleared
    // before the byte is given back.
    std::atomic<bool> claimed{false};
    // The hash of the name the claim was taken on: the owner's own name, as
    // its handle has it, never one read back from the shared slot, which
    // damage can give to another name meanwhile.
    std::atomic<std::uint64_t> claimHash{0};
};

// One per namespace this process has opened an object in.
struct Table {
    ObjectTable* shared = nullptr;  // null: the entry is free
    // The namespace folder it lies in, kept open so that no folder made
    // later can take over its inode number.
    int folder = -1;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    int fd = -1;       // this process's open description holding its registration
    int claims = -1;   // the claims file's, holding the bytes of the names its threads own
    dev_t device = 0;  // the table file's
    ino_t inode = 0;
    dev_t claimsDevice = 0;
    ino_t claimsInode = 0;
    // The folder's change time when the table was last found at its name,
    // if that change had settled by then (posix::ChangeShowsLater).
    bool settled = false;
    timespec settledAt{};
    std::uint32_t process = 0;  // this process's registration
    std::uint32_t handles = 0;  // under the tables lock
    std::uint32_t serial = 0;   // changes each time the entry serves a table anew
    // Mutexes a thread of this process owns, or owned when it ended: the
    // table stays mapped for the kernel to mark them abandoned.
    std::atomic<std::uint32_t> owned{0};
    LocalSlot local[kTableSlots];
};

}  // namespace

// A handle: a count on its object. An entry inherited over fork serves again
// only once the child has closed it.
struct NamedMutex {
    Table* table = nullptr;  // null: the entry is free, or inherited over fork
    std::uint32_t slot = 0;
    bool inherited = false;  // a parent's handle, inert in this child of fork until closed
    // NameHash of the name this handle was opened by: the claims are taken
    // on it, so that a slot given to another name by damage cannot lend
    // its name's claim to this one.
    std::uint64_t hash = 0;
};

namespace {

using Handle = NamedMutex;

constexpr std::size_t kMaxTables = 4;
constexpr std::size_t kMaxHandles = 1024;

// Guards the process's tables and handles; never held across a wait.
LocalMutex tablesGuard;
Table tables[kMaxTables];
Handle handles[kMaxHandles];

class TablesLock {
public:
    TablesLock() noexcept { tablesGuard.lock(); }
    explicit TablesLock(std::adopt_lock_t) noexcept {}
    ~TablesLock() { tablesGuard.unlock(); }
    TablesLock(const TablesLock&) = delete;
    TablesLock& operator=(const TablesLock&) = delete;
};

posix::FolderCache namespaces;

// /run/lock on Debian and its kin: neither a logout nor the ageing of
// temporary files removes what is in it, so one namespace serves every
// process of the user, logged in or not, for as long as any holds a lock.
constexpr char kSharedLocks[] = "/run/lock";

// Whether kSharedLocks serves, found out once: it depends on the machine
// alone. -1 until known.
std::atomic<int> sharedLocksUsable{-1};

// The namespace folder; seen receives what the path showed when the folder
// came from the cache (seen->st_nlink 0 otherwise).
posix::Folder OpenNamespace(struct stat* seen) noexcept {
    seen->st_nlink = 0;
    int usable = sharedLocksUsable.load(std::memory_order_relaxed);
    if (usable < 0) {
        usable = posix::UsableSharedLocks(kSharedLocks) ? 1 : 0;
        sharedLocksUsable.store(usable, std::memory_order_relaxed);
    }
    char path[4096];
    if (!posix::ChooseNamespace(::getenv(posix::kNamespaceVariable), usable != 0 ? kSharedLocks : nullptr, "/tmp",
                                static_cast<unsigned>(::geteuid()), path, sizeof path)) {
        return {};
    }
    posix::Folder folder = namespaces.Find(path, seen);
    if (folder.valid()) return folder;
    seen->st_nlink = 0;
    folder.owned = posix::OpenPrivateFolder(AT_FDCWD, path, true);
    if (folder.owned.valid()) namespaces.Keep(path, folder);
    return folder;
}

// --- Byte-range locks ---------------------------------------------------------

struct flock ByteAt(short type, off_t offset) noexcept {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = 1;
    return range;
}

bool SetRange(int fd, short type, off_t offset) noexcept {
    struct flock range = ByteAt(type, offset);
    while (systemCalls.lockRange(fd, F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Whether another open description holds the byte at offset. A failure to
// ask counts as held: nothing is taken from a process on a guess.
bool HeldElsewhere(int fd, off_t offset) noexcept {
    struct flock range = ByteAt(F_WRLCK, offset);
    while (systemCalls.lockRange(fd, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) return true;
    }
    return range.l_type != F_UNLCK;
}

bool ProcessAlive(const Table& table, std::uint32_t process) noexcept {
    return process == table.process || HeldElsewhere(table.fd, posix::ProcessLockOffset(process));
}

// --- The table's contents; every function here runs under its guard -------

bool HasHolders(const ObjectSlot& slot) noexcept {
    for (std::uint32_t word : slot.holders) {
        if (word != 0) return true;
    }
    return false;
}

void SetHolder(ObjectSlot& slot, std::uint32_t process, bool holds) noexcept {
    const std::uint32_t bit = 1u << (process % 32);
    std::uint32_t& word = slot.holders[process / 32];
    word = holds ? (word | bit) : (word & ~bit);
}

bool IsHolder(const ObjectSlot& slot, std::uint32_t process) noexcept {
    return (slot.holders[process / 32] >> (process % 32) & 1u) != 0;
}

void Publish(ObjectTable& shared, std::size_t slot, std::uint32_t entry) noexcept {
    std::atomic_ref(shared.index[slot]).store(entry, std::memory_order_release);
}

// An object nobody has a handle to is gone. A thread may still own its
// mutex (its handles closed while it owned it); the slot then waits in
// UnusedSlot until nobody does.
void FreeIfUnused(ObjectTable& shared, std::size_t slot) noexcept {
    if (!HasHolders(shared.slots[slot])) Publish(shared, slot, 0);
}

// The bits of a process that is gone: from every slot.
void ForgetProcess(ObjectTable& shared, std::uint32_t process) noexcept {
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] == 0 || !IsHolder(shared.slots[slot], process)) continue;
        SetHolder(shared.slots[slot], process, false);
        FreeIfUnused(shared, slot);
    }
    shared.processIds[process] = 0;
}

// Every process with a bit in some slot that is no longer registered, and
// every slot with no bit at all.
void ForgetDeadProcesses(Table& table) noexcept {
    ObjectTable& shared = *table.shared;
    std::uint32_t seen[kTableProcesses / 32]{};
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] == 0) continue;
        FreeIfUnused(shared, slot);
        for (std::size_t word = 0; word < std::size(seen); ++word) seen[word] |= shared.slots[slot].holders[word];
    }
    for (std::uint32_t process = 0; process < kTableProcesses; ++process) {
        if ((seen[process / 32] >> (process % 32) & 1u) != 0 && !ProcessAlive(table, process)) {
            ForgetProcess(shared, process);
        }
    }
}

// Whether a live slot is what a writer leaves: the name whole, its hash
// and index entry agreeing with it.
bool WholeSlot(const ObjectTable& shared, std::size_t slot) noexcept {
    const ObjectSlot& object = shared.slots[slot];
    return object.length >= 1 && object.length <= kMaxLockNameUnits &&
           (object.kind == static_cast<std::uint32_t>(ObjectKind::Mutex) ||
            object.kind == static_cast<std::uint32_t>(ObjectKind::Other)) &&
           object.hash == posix::NameHash(object.name, object.length) &&
           posix::IndexEntry(object.hash) == shared.index[slot];
}

// After a process died holding the guard: whatever it left that is not a
// whole slot goes, and so do the bits of processes that are gone.
void Repair(Table& table) noexcept {
    ObjectTable& shared = *table.shared;
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] != 0 && !WholeSlot(shared, slot)) Publish(shared, slot, 0);
    }
    ForgetDeadProcesses(table);
}

// Waits run on the monotonic clock: setting the time of day moves no deadline.
timespec Deadline(std::uint32_t timeoutMs) noexcept {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool Passed(const timespec& deadline) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer models a robust mutex's EOWNERDEAD only in trylock, so
// builds under it poll trylock until the deadline instead.
int PollMutex(pthread_mutex_t* mutex, const timespec& deadline, long pauseNs) noexcept {
    for (;;) {
        const int result = pthread_mutex_trylock(mutex);
        if (result != EBUSY) return result;
        if (Passed(deadline)) return ETIMEDOUT;
        const timespec pause{0, pauseNs};
        ::nanosleep(&pause, nullptr);
    }
}

int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept { return PollMutex(mutex, deadline, 200000); }
int LockGuardMutex(pthread_mutex_t* guard, const timespec& deadline) noexcept {
    return PollMutex(guard, deadline, 20000);
}
#else
// Holders keep a mutex for a few microseconds at most: a short spin before
// sleeping saves the waiter a trip through the scheduler. EBUSY when it is
// still taken.
int SpinForMutex(pthread_mutex_t* mutex) noexcept {
    for (int round = 0; round < 4000; ++round) {
        if (posix::MutexOwnerThread(*mutex) == 0) {
            const int result = pthread_mutex_trylock(mutex);
            if (result != EBUSY) return result;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return EBUSY;
}

int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept {
    const int result = SpinForMutex(mutex);
    return result != EBUSY ? result : pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}

int LockGuardMutex(pthread_mutex_t* guard, const timespec& deadline) noexcept { return LockBefore(guard, deadline); }
#endif

// How long a wait on a guard given up as stuck lasts: long enough for a
// thread that merely reuses the stuck owner's id to let go.
constexpr std::uint32_t kStuckGuardMs = 20;

// The guard whose last wait ran out, and the thread that held it then:
// under the tables lock. One call may need the guard more than once (an
// open, then a create, each perhaps mapping the table first); a second full
// wait for the same stopped holder would take it past its one wait.
struct StuckGuard {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t owner = 0;
};
StuckGuard stuckGuard;

bool KnownStuck(const Table& table, std::uint32_t owner) noexcept {
    return owner != 0 && stuckGuard.owner == owner && stuckGuard.device == table.device &&
           stuckGuard.inode == table.inode;
}

timespec Sooner(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec) ? a : b;
}

class TableGuard {
public:
    // Under the tables lock; deadline is the calling function's, set as it
    // began, so that a wait for the tables lock counts against it too.
    TableGuard(Table& table, const timespec& deadline) noexcept : table_(table) {
        pthread_mutex_t* guard = &table.shared->guard;
        // Bounded: a process stopped while it holds the guard makes calls
        // fail rather than hang, and once one wait has run out for it the
        // others give up almost at once.
        const bool stuck = KnownStuck(table, posix::MutexOwnerThread(*guard));
        const int result = LockGuardMutex(guard, stuck ? Sooner(deadline, Deadline(kStuckGuardMs)) : deadline);
        if (result == ETIMEDOUT) {
            stuckGuard = {table.device, table.inode, posix::MutexOwnerThread(*guard)};
        } else if (stuckGuard.device == table.device && stuckGuard.inode == table.inode) {
            stuckGuard = {};
        }
        if (result == EOWNERDEAD) {
            // Repaired before it is marked consistent: dying in the repair
            // leaves the next one the same task.
            Repair(table);
            pthread_mutex_consistent(guard);
        }
        held_ = result == 0 || result == EOWNERDEAD;
        retired_ = result == ENOTRECOVERABLE;
    }
    ~TableGuard() {
        if (held_) pthread_mutex_unlock(&table_.shared->guard);
    }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

    bool held() const noexcept { return held_; }
    // Left unrecoverable by a replacer (see "Tables of another build"): the
    // file at the name is another one by now.
    bool retired() const noexcept { return retired_; }

private:
    Table& table_;
    bool held_ = false;
    bool retired_ = false;
};

// Under the guard: the slot that holds name, or -1.
int FindSlot(const ObjectTable& shared, const Utf16* name, std::size_t length, std::uint64_t hash) noexcept {
    const std::uint32_t entry = posix::IndexEntry(hash);
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] != entry) continue;
        const ObjectSlot& object = shared.slots[slot];
        if (object.hash == hash && object.length == length &&
            std::memcmp(object.name, name, length * sizeof(Utf16)) == 0) {
            return static_cast<int>(slot);
        }
    }
    return -1;
}

// Under the guard: a slot to make an object in, or -1 when the table is
// full. A freed slot whose mutex a thread still owns (only damage leaves
// one) is never made over.
int UnusedSlot(const ObjectTable& shared) noexcept {
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] == 0 && posix::MutexOwnerThread(shared.slots[slot].mutex) == 0)
            return static_cast<int>(slot);
    }
    return -1;
}

// Under the guard: whether the object in slot still has a handle anywhere.
// The bits of dead processes found on the way go, and the slot with them
// once none is left.
bool StillExists(Table& table, std::size_t slot) noexcept {
    ObjectTable& shared = *table.shared;
    ObjectSlot& object = shared.slots[slot];
    if (table.local[slot].handles > 0) return true;
    for (std::uint32_t process = 0; process < kTableProcesses; ++process) {
        if (!IsHolder(object, process)) continue;
        if (ProcessAlive(table, process)) return true;
        SetHolder(object, process, false);
    }
    FreeIfUnused(shared, slot);
    return false;
}

// --- This process's tables ------------------------------------------------

// Gives the file its blocks before anyone writes through a mapping of it: a
// page that a full file system cannot supply would end the writer with
// SIGBUS. On a file system without fallocate a new file is written instead
// (zeros); an existing one is left to its creator's allocation.
bool AllocateBlocks(int fd, bool isNew) noexcept {
    for (;;) {
        if (systemCalls.fallocate(fd, 0, 0, sizeof(ObjectTable)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return false;
        if (!isNew) return true;
        static constexpr char kZeros[65536]{};
        for (off_t at = 0; at < static_cast<off_t>(sizeof(ObjectTable));) {
            const std::size_t part = std::min(sizeof kZeros, sizeof(ObjectTable) - static_cast<std::size_t>(at));
            const ssize_t written = systemCalls.pwrite(fd, kZeros, part, at);
            if (written <= 0) return false;
            at += written;
        }
        return true;
    }
}

bool InitialiseMutex(pthread_mutex_t* mutex, bool recursive) noexcept {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    (!recursive || pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0) &&
                    pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

// Where a new object is built before it is linked into place: a file with no
// name at all (O_TMPFILE, linked through /proc), which nothing can leave
// behind, or else a temporary name, which a process killed in between does.
struct Unlinked {
    Fd fd;
    char temporary[64]{};  // empty: the file has no name
    char procPath[48]{};

    // named: with a temporary name whatever the file system offers, for a
    // file that is to replace another by rename.
    bool Create(int folder, bool named) noexcept {
        static std::atomic<int> anonymous{-1};  // -1 until known: whether files without a name serve
        if (!named && anonymous.load(std::memory_order_relaxed) != 0) {
            fd = Fd(systemCalls.openat(folder, ".", O_TMPFILE | O_RDWR | posix::kOpenFlags, 0600));
            if (fd.valid()) {
                snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd.get());
                struct stat proc {};
                if (anonymous.load(std::memory_order_relaxed) == 1 ||
                    systemCalls.fstatat(AT_FDCWD, procPath, &proc, 0) == 0) {
                    anonymous.store(1, std::memory_order_relaxed);
                    return true;
                }
                fd.reset();
                anonymous.store(0, std::memory_order_relaxed);
            } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
                anonymous.store(0, std::memory_order_relaxed);
            } else {
                return false;
            }
        }
        fd = posix::CreateTemporary(folder, O_RDWR, temporary);
        return fd.valid();
    }

    int LinkAs(int folder, const char* fileName) noexcept {
        return temporary[0] == 0 ? systemCalls.linkat(AT_FDCWD, procPath, folder, fileName, AT_SYMLINK_FOLLOW)
                                 : systemCalls.linkat(folder, temporary, folder, fileName, 0);
    }

    void RemoveName(int folder) noexcept {
        if (temporary[0] != 0) systemCalls.unlinkat(folder, temporary, 0);
    }
};

// Makes a table file and links it into place; true also when another
// process linked one first. replacing: renamed over the file in place.
bool MakeTable(int folder, bool replacing) noexcept {
    Unlinked file;
    if (!file.Create(folder, replacing)) return false;
    bool linked = false;
    int linkError = 0;
    if (AllocateBlocks(file.fd.get(), true)) {
        void* memory =
            systemCalls.mmap(nullptr, sizeof(ObjectTable), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd.get(), 0);
        if (memory != MAP_FAILED) {
            auto* shared = static_cast<ObjectTable*>(memory);
            if (InitialiseMutex(&shared->guard, false)) {
                shared->version = posix::kTableVersion;
                shared->size = sizeof(ObjectTable);
                shared->slotCount = kTableSlots;
                shared->processCount = kTableProcesses;
                shared->magic = posix::kTableMagic;
                linked = replacing ? systemCalls.renameat(folder, file.temporary, folder, posix::kTableFileName) == 0
                                   : file.LinkAs(folder, posix::kTableFileName) == 0;
                linkError = errno;
            }
            systemCalls.munmap(memory, sizeof(ObjectTable));
        }
    }
    file.RemoveName(folder);
    return linked || linkError == EEXIST;
}

bool LayoutMatches(const ObjectTable& shared) noexcept {
    return shared.magic == posix::kTableMagic && shared.version == posix::kTableVersion &&
           shared.size == sizeof(ObjectTable) && shared.slotCount == kTableSlots &&
           shared.processCount == kTableProcesses;
}

// --- Tables of another build -----------------------------------------------
//
// A build of another layout cannot use the table; left in place it would
// refuse every Lock of the user for good (under /tmp it can outlive a
// reboot). Once no process is registered in it, the next process to come
// replaces it by a table of its own layout, renamed into place. The parts
// every layout keeps in place (object_table.h) make that safe:
// - the replacer holds every registration byte at once while it works, so
//   it goes ahead only while nobody is registered, and nobody registers in
//   the meantime; two replacers exclude each other the same way;
// - before the new file takes the name, the old guard is made unrecoverable:
//   a process that opened the old file and has yet to register, of any
//   build, fails to take its guard and never registers there.
// While a process of the other build is registered the table stays, and
// the calls are refused at once; the tools name that process.

enum class TableBuild { This, Another, None };

// What the file at fd is: a table of this build, one of another build
// (whole as far as the fixed header tells), or no table at all.
TableBuild BuildOf(int fd, const struct stat& info) noexcept {
    std::uint32_t header[3]{};
    if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(posix::kFixedHeaderBytes) ||
        systemCalls.pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header[0] != posix::kTableMagic || header[2] != static_cast<std::uint64_t>(info.st_size)) {
        return TableBuild::None;
    }
    if (header[1] != posix::kTableVersion) return TableBuild::Another;
    return header[2] == sizeof(ObjectTable) ? TableBuild::This : TableBuild::None;
}

struct flock Registrations(short type) noexcept {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = posix::kProcessLockBase;
    range.l_len = posix::kRegistrationSpan;
    return range;
}

// A registered process of the table file at fd: its id as the table hints
// it (-1 when no hint is readable), 0 when none is registered, and
// kReplacerAtWork when the one holding the registrations is a replacer.
constexpr long kReplacerAtWork = -2;
long RegisteredProcess(int fd) noexcept {
    struct flock range = Registrations(F_WRLCK);
    while (systemCalls.lockRange(fd, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) return -1;  // unknown counts as registered
    }
    if (range.l_type == F_UNLCK) return 0;
    if (range.l_start == posix::kProcessLockBase && range.l_len == posix::kRegistrationSpan) return kReplacerAtWork;
    const off_t hint = static_cast<off_t>(posix::kProcessHintOffset) + 4 * (range.l_start - posix::kProcessLockBase);
    std::uint32_t pid = 0;
    if (systemCalls.pread(fd, &pid, sizeof pid, hint) != static_cast<ssize_t>(sizeof pid) || pid == 0) return -1;
    return static_cast<long>(pid);
}

// Takes the guard of a table of another build and leaves it unrecoverable.
// False when it cannot be taken in time (a process stopped holding it).
bool RetireGuard(int fd, const timespec& deadline) noexcept {
    void* memory = systemCalls.mmap(nullptr, posix::kFixedHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return false;
    auto* guard = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(memory) + posix::kGuardOffset);
    const int result = LockGuardMutex(guard, deadline);
    if (result == 0 || result == EOWNERDEAD) {
        // glibc's mark of a robust mutex whose owner died and that was not
        // made consistent: the unlock makes it unrecoverable for everyone.
        constexpr int kInconsistent = 0x7FFFFFFF;
        guard->__data.__owner = kInconsistent;
        pthread_mutex_unlock(guard);
    }
    systemCalls.munmap(memory, posix::kFixedHeaderBytes);
    return result == 0 || result == EOWNERDEAD || result == ENOTRECOVERABLE;
}

enum class Replaced { Yes, InUse, Refused };

// Replaces the table of another build at the name, known by info, once no
// process is registered in it. Yes also when the name no longer holds it
// (another replacer came first): look again.
Replaced ReplaceOtherBuild(int folder, const struct stat& info, const timespec& deadline) noexcept {
    for (;;) {
        Fd replacer(posix::OpenAt(folder, posix::kTableFileName, O_RDWR | posix::kOpenFlags));
        struct stat now {};
        if (!replacer.valid() || systemCalls.fstat(replacer.get(), &now) != 0) {
            return errno == ENOENT ? Replaced::Yes : Replaced::Refused;
        }
        if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) return Replaced::Yes;
        struct flock all = Registrations(F_WRLCK);
        if (systemCalls.lockRange(replacer.get(), F_OFD_SETLK, &all) != 0) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) return Replaced::Refused;
            if (RegisteredProcess(replacer.get()) != kReplacerAtWork) return Replaced::InUse;
            // Another replacer is at work: its new table is in place soon.
            if (Passed(deadline)) return Replaced::InUse;
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        // Still the file at the name, now that nobody can register in it.
        struct stat atName {};
        if (systemCalls.fstatat(folder, posix::kTableFileName, &atName, AT_SYMLINK_NOFOLLOW) != 0 ||
            atName.st_dev != info.st_dev || atName.st_ino != info.st_ino) {
            return Replaced::Yes;
        }
        if (!RetireGuard(replacer.get(), deadline)) return Replaced::InUse;
        return MakeTable(folder, true) ? Replaced::Yes : Replaced::Refused;
    }
}

// Under the table's guard: takes the first registration nobody holds, and
// with it clears whatever a dead process left under that number.
bool Register(Table& table) noexcept {
    ObjectTable& shared = *table.shared;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t process = 0; process < kTableProcesses; ++process) {
            // The first pass tries the numbers no process claims to have.
            if (pass == 0 && shared.processIds[process] != 0) continue;
            if (SetRange(table.fd, F_WRLCK, posix::ProcessLockOffset(process))) {
                table.process = process;
                ForgetProcess(shared, process);
                shared.processIds[process] = static_cast<std::uint32_t>(::getpid());
                return true;
            }
            if (errno != EAGAIN && errno != EACCES) return false;
        }
    }
    return false;
}

void Unmap(Table& table) noexcept {
    if (table.fd >= 0) systemCalls.close(table.fd);
    if (table.claims >= 0) systemCalls.close(table.claims);
    if (table.folder >= 0) systemCalls.close(table.folder);
    if (table.shared != nullptr) systemCalls.munmap(table.shared, sizeof(ObjectTable));
    table.shared = nullptr;
    table.fd = -1;
    table.claims = -1;
    table.folder = -1;
    table.settled = false;
    table.handles = 0;
    table.owned.store(0);
    for (LocalSlot& local : table.local) {
        local.handles = 0;
        local.owner.store(0);
        local.depth.store(0);
        local.claimed.store(false);
    }
}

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

// Opens, checks, maps and registers in the namespace's table, making it
// when there is none.
bool MapTable(const posix::Folder& folder, Table& table, const timespec& deadline) noexcept {
    for (int round = 0; round < 8; ++round) {
        Fd fd(posix::OpenAt(folder.fd, posix::kTableFileName, O_RDWR | posix::kOpenFlags));
        if (!fd.valid()) {
            if (errno != ENOENT || !MakeTable(folder.fd, false)) return false;
            continue;
        }
        struct stat info {};
        // A FIFO, a device or a folder in its place is no table, nor is a
        // file of another size.
        if (systemCalls.fstat(fd.get(), &info) != 0) return false;
        switch (BuildOf(fd.get(), info)) {
            case TableBuild::This:
                break;
            case TableBuild::Another:
                if (ReplaceOtherBuild(folder.fd, info, deadline) != Replaced::Yes) return false;
                continue;
            case TableBuild::None:
                return false;
        }
        if (!AllocateBlocks(fd.get(), false)) return false;
        // The registration goes on a description of its own: a mapping keeps
        // the description it was made from, and that description's locks
        // with it, until it is unmapped.
        Fd registration(posix::OpenAt(folder.fd, posix::kTableFileName, O_RDWR | posix::kOpenFlags));
        struct stat again {};
        if (!registration.valid() || systemCalls.fstat(registration.get(), &again) != 0) return false;
        if (again.st_dev != info.st_dev || again.st_ino != info.st_ino) continue;  // replaced meanwhile
        void* memory = systemCalls.mmap(nullptr, sizeof(ObjectTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (memory == MAP_FAILED) return false;
        table.shared = static_cast<ObjectTable*>(memory);
        ++table.serial;
        table.fd = registration.release();
        table.device = info.st_dev;
        table.inode = info.st_ino;
        table.folder = systemCalls.fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
        table.folderDevice = folder.device;
        table.folderInode = folder.inode;
        bool registered = false;
        bool retired = false;
        if (table.folder >= 0 && LayoutMatches(*table.shared)) {
            struct stat claimsInfo {};
            table.claims = OpenClaims(folder.fd, nullptr, &claimsInfo).release();
            table.claimsDevice = claimsInfo.st_dev;
            table.claimsInode = claimsInfo.st_ino;
            if (table.claims >= 0) {
                TableGuard guard(table, deadline);
                registered = guard.held() && Register(table);
                retired = guard.retired();
            }
            // Neither file changes while in use (mappings and byte-range
            // locks leave their times alone): each process that comes marks
            // them used, so that the ageing of temporary files passes them by.
            const timespec used[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
            if (registered) {
                systemCalls.futimens(table.fd, used);
                systemCalls.futimens(table.claims, used);
            }
        }
        if (!registered) Unmap(table);
        if (retired) continue;
        return registered;
    }
    return false;
}

// Whether the table's file is still the one at its name: one removed or
// replaced while mapped takes no new object, since the processes that come
// after use the file that is there now. An unchanged folder proves it
// without a look.
bool StillInPlace(Table& table, const struct stat& seen, const timespec& lookedAt) noexcept {
    const bool seenFolder = seen.st_nlink != 0;
    if (seenFolder && table.settled && posix::SameTime(seen.st_ctim, table.settledAt)) return true;
    struct stat info {};
    const bool inPlace = systemCalls.fstatat(table.folder, posix::kTableFileName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                         info.st_dev == table.device && info.st_ino == table.inode;
    table.settled = inPlace && seenFolder && posix::ChangeShowsLater(seen.st_ctim, lookedAt);
    table.settledAt = seen.st_ctim;
    return inPlace;
}

// Under the tables lock: this process's table of the namespace in folder.
// An entry that holds no handle and owns nothing makes room for a new
// namespace; one whose file has gone serves only the handles it has.
Table* TableIn(const posix::Folder& folder, const struct stat& seen, const timespec& lookedAt,
               const timespec& deadline) noexcept {
    if (!folder.valid()) return nullptr;
    Table* room = nullptr;
    for (Table& table : tables) {
        if (table.shared != nullptr && table.folderDevice == folder.device && table.folderInode == folder.inode) {
            if (StillInPlace(table, seen, lookedAt)) return &table;
            table.folderDevice = 0;  // never found again
            table.folderInode = 0;
        }
        if (table.shared == nullptr && room == nullptr) room = &table;
    }
    if (room == nullptr) {
        for (Table& table : tables) {
            if (table.handles == 0 && table.owned.load() == 0) {
                Unmap(table);
                room = &table;
                break;
            }
        }
    }
    if (room == nullptr || !MapTable(folder, *room, deadline)) return nullptr;
    return room;
}

Handle* FreeHandle() noexcept {
    for (Handle& candidate : handles) {
        if (candidate.table == nullptr && !candidate.inherited) return &candidate;
    }
    return nullptr;
}

// Under both locks: a handle more to the object in slot.
Handle* AddHandle(Table& table, std::size_t slot, Handle* handle, std::uint64_t hash) noexcept {
    if (table.local[slot].handles++ == 0) SetHolder(table.shared->slots[slot], table.process, true);
    ++table.handles;
    handle->table = &table;
    handle->slot = static_cast<std::uint32_t>(slot);
    handle->hash = hash;
    return handle;
}

// --- Ownership ----------------------------------------------------------------

// A name's byte this process failed to give back would make every later
// owner of the name elsewhere fail. The claims' description is replaced by
// a new one of the same file, under the same number, holding the bytes of the
// names that threads of this process still own. Caller holds the tables
// lock, so that no fork copies the new description half set up.
void ReplaceNames(Table& table) noexcept {
    struct stat expected {};
    expected.st_dev = table.claimsDevice;
    expected.st_ino = table.claimsInode;
    struct stat info {};
    const Fd fresh = OpenClaims(table.folder, &expected, &info);
    if (!fresh.valid() || systemCalls.dup3(fresh.get(), table.claims, O_CLOEXEC) < 0) return;
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        const LocalSlot& local = table.local[slot];
        if (!local.claimed.load()) continue;
        const off_t offset = posix::NameLockOffset(local.claimHash.load());
        SetRange(table.claims, F_WRLCK, offset);
        // Given up meanwhile: its owner's give-back may have gone to the
        // old description.
        if (!local.claimed.load()) SetRange(table.claims, F_UNLCK, offset);
    }
}

void GiveNameBack(Table& table, std::uint64_t hash, bool holdingTablesLock) noexcept {
    if (SetRange(table.claims, F_UNLCK, posix::NameLockOffset(hash))) return;
    if (holdingTablesLock) {
        ReplaceNames(table);
    } else {
        TablesLock hold;
        ReplaceNames(table);
    }
}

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
        for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
            LocalSlot& local = table.local[slot];
            if (local.owner.load() != self || !local.claimed.exchange(false)) continue;
            GiveNameBack(table, local.claimHash.load(), true);
        }
    }
}

// The calling thread owns the mutex of slot afresh, the name of hash claimed.
void BecomeOwner(Table& table, std::size_t slot, std::uint64_t hash) noexcept {
    LocalSlot& local = table.local[slot];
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
    LocalSlot& local = table.local[slot];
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
    return table.local[slot].owner.load() == self &&
           posix::MutexOwnerThread(table.shared->slots[slot].mutex) == static_cast<std::uint32_t>(self);
}

// How long an acquisition waits for a process that is ending to let go of
// a name's byte, whatever the caller's own timeout: the kernel marks its
// mutexes abandoned before it closes its files, and a large process takes a
// while between the two.
constexpr std::uint32_t kEndingGraceMs = 1000;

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

// A backslash separates object namespaces under Windows ("Local\", "Global\"),
// which are no part of this one; every name with one is refused alike. 0
// for a name refused.
std::size_t ObjectNameLength(const Utf16* name) noexcept {
    if (name == nullptr) return 0;
    std::size_t length = 0;
    for (; name[length] != 0; ++length) {
        if (length == kMaxLockNameUnits || name[length] == u'\\') return 0;
    }
    return length;
}

using posix::Opened;

struct Found {
    Opened opened;
    Handle* handle;
    bool made;
    // Refused since another process holds the new object's name: one that
    // is ending, or one of a damaged table.
    bool claimedElsewhere = false;
};

// The table in which the calling thread's last open found no object, and
// the name's hash: the create of that name that Lock makes next, at once,
// looks there without finding the namespace again.
struct AbsentIn {
    Table* table = nullptr;
    std::uint32_t serial = 0;
    std::uint64_t hash = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local AbsentIn absentIn;

// The calling thread's table for an open (make false) or a create: the
// namespace is looked up before the tables lock is taken, so that threads
// do not wait on one another's look. Returns with the tables lock held.
Table* TableFor(bool make, std::uint64_t hash, const timespec& deadline) noexcept {
    const AbsentIn last = std::exchange(absentIn, AbsentIn{});
    if (make && last.table != nullptr && last.hash == hash) {
        tablesGuard.lock();
        if (last.table->shared != nullptr && last.table->serial == last.serial && last.table->folderDevice != 0) {
            return last.table;
        }
        // Unmapped meanwhile: the namespace is looked up after all.
        tablesGuard.unlock();
    }
    const timespec lookedAt = posix::WallClock();
    struct stat seen {};
    const posix::Folder folder = OpenNamespace(&seen);
    tablesGuard.lock();
    return TableIn(folder, seen, lookedAt, deadline);
}

// Opens the object called name, or makes one of kind when make is set (a
// mutex owned by the calling thread). Another kind under the name is refused.
Found OpenOrMake(const Utf16* name, bool make, ObjectKind kind) noexcept {
    const std::size_t length = ObjectNameLength(name);
    if (length == 0) return {Opened::Refused, nullptr, false};
    const std::uint64_t hash = posix::NameHash(name, length);
    const timespec deadline = Deadline(kWaitMs);
    Table* table = TableFor(make, hash, deadline);
    TablesLock hold(std::adopt_lock);
    Handle* handle = FreeHandle();
    if (table == nullptr || handle == nullptr) return {Opened::Refused, nullptr, false};
    TableGuard guard(*table, deadline);
    if (!guard.held()) return {Opened::Refused, nullptr, false};
    ObjectTable& shared = *table->shared;
    const int found = FindSlot(shared, name, length, hash);
    if (found >= 0 && StillExists(*table, static_cast<std::size_t>(found))) {
        const std::size_t slot = static_cast<std::size_t>(found);
        if (shared.slots[slot].kind != static_cast<std::uint32_t>(kind)) return {Opened::Refused, nullptr, false};
        return {Opened::Yes, AddHandle(*table, slot, handle, hash), false};
    }
    if (!make) {
        absentIn = {table, table->serial, hash};
        return {Opened::Absent, nullptr, false};
    }

    int unused = UnusedSlot(shared);
    if (unused < 0) {
        ForgetDeadProcesses(*table);
        unused = UnusedSlot(shared);
    }
    if (unused < 0) return {Opened::Refused, nullptr, false};  // the table is full
    const std::size_t slot = static_cast<std::size_t>(unused);
    ObjectSlot& object = shared.slots[slot];
    object.hash = hash;
    object.kind = static_cast<std::uint32_t>(kind);
    object.length = static_cast<std::uint32_t>(length);
    std::memcpy(object.name, name, length * sizeof(Utf16));
    std::memset(object.holders, 0, sizeof object.holders);
    object.abandoned = 0;
    // The mutex of the slot's last object, unowned, ends before a new one
    // begins in its place.
    pthread_mutex_destroy(&object.mutex);
    if (!InitialiseMutex(&object.mutex, true)) return {Opened::Refused, nullptr, false};
    if (kind == ObjectKind::Mutex) {
        if (pthread_mutex_lock(&object.mutex) != 0) return {Opened::Refused, nullptr, false};
        if (!ClaimName(*table, hash, 0)) {
            const bool elsewhere = errno == EAGAIN || errno == EACCES;
            pthread_mutex_unlock(&object.mutex);
            return {Opened::Refused, nullptr, false, elsewhere};
        }
        BecomeOwner(*table, slot, hash);
    }
    // Its bit first: a creator that dies before it had one would leave a
    // slot that nobody holds and nobody frees.
    AddHandle(*table, slot, handle, hash);
    Publish(shared, slot, posix::IndexEntry(hash));
    return {Opened::Yes, handle, true};
}

}  // namespace

MutexHandle OpenNamedMutex(const Utf16* name) noexcept {
    const Found found = OpenOrMake(name, false, ObjectKind::Mutex);
    return found.handle;
}

// A process that is ending holds the claims of its names until its files
// close, after the kernel has marked its mutexes abandoned and handed the
// guard on: whoever makes one of those names anew in that while waits for
// the claim, outside the guard, as an acquisition does.
CreatedMutex CreateNamedMutex(const Utf16* name) noexcept {
    const timespec grace = Deadline(kEndingGraceMs);
    for (;;) {
        const Found found = OpenOrMake(name, true, ObjectKind::Mutex);
        if (!found.claimedElsewhere || Passed(grace)) return {found.handle, found.handle != nullptr && !found.made};
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

WaitOutcome WaitForMutex(MutexHandle handle, std::uint32_t timeoutMs) noexcept {
    if (handle->table == nullptr) return WaitOutcome::Failed;  // inherited over fork
    Table& table = *handle->table;
    const std::size_t slot = handle->slot;
    // Ownership is counted here: the shared mutex is locked once whatever
    // the depth.
    if (OwnedHere(table, slot)) {
        table.local[slot].depth.fetch_add(1);
        return WaitOutcome::Acquired;
    }
    ObjectSlot& object = table.shared->slots[slot];
    if (object.kind != static_cast<std::uint32_t>(ObjectKind::Mutex)) return WaitOutcome::Failed;
    const timespec deadline = Deadline(timeoutMs);
    const int result = LockBefore(&object.mutex, deadline);
    if (result == ETIMEDOUT) return WaitOutcome::TimedOut;
    if (result != 0 && result != EOWNERDEAD) return WaitOutcome::Failed;
    // The wait made us the owner; without this the next release would make
    // the mutex unusable for everyone.
    if (result == EOWNERDEAD) pthread_mutex_consistent(&object.mutex);
    const bool abandoned = result == EOWNERDEAD || object.abandoned != 0;
    if (!ClaimName(table, handle->hash, kEndingGraceMs)) {
        // Passed on: the next owner is the one told of the abandonment.
        object.abandoned = abandoned ? 1 : 0;
        pthread_mutex_unlock(&object.mutex);
        return WaitOutcome::Failed;
    }
    object.abandoned = 0;
    BecomeOwner(table, slot, handle->hash);
    return abandoned ? WaitOutcome::Abandoned : WaitOutcome::Acquired;
}

bool ReleaseMutexOnce(MutexHandle handle) noexcept {
    if (handle->table == nullptr) return false;
    Table& table = *handle->table;
    const std::size_t slot = handle->slot;
    if (!OwnedHere(table, slot)) return false;
    LocalSlot& local = table.local[slot];
    const std::uint32_t depth = local.depth.load();
    if (depth > 1) {
        local.depth.store(depth - 1);
        return true;
    }
    ObjectSlot& object = table.shared->slots[slot];
    const std::uint64_t hash = local.claimHash.load();
    // Cleared before the release: from then on another thread may own it.
    StopOwning(table, slot);
    GiveNameBack(table, hash, false);
    if (pthread_mutex_unlock(&object.mutex) != 0) {
        ClaimName(table, hash, 0);
        BecomeOwner(table, slot, hash);
        return false;
    }
    return true;
}

void CloseMutex(MutexHandle handle) noexcept {
    const timespec deadline = Deadline(kWaitMs);
    TablesLock hold;
    handle->inherited = false;
    Table* table = handle->table;
    if (table == nullptr) return;  // a parent's handle: nothing of it is this process's
    handle->table = nullptr;
    --table->handles;
    if (--table->local[handle->slot].handles > 0) return;
    TableGuard guard(*table, deadline);
    // A guard nobody can take leaves the bit: the object then lives until
    // this process ends.
    if (!guard.held()) return;
    ObjectSlot& object = table->shared->slots[handle->slot];
    SetHolder(object, table->process, false);
    FreeIfUnused(*table->shared, handle->slot);
    // A thread of this process that owns it with no handle left can never
    // give it up: its claim guards nothing, and would keep the name from a
    // new object once this one is gone.
    LocalSlot& local = table->local[handle->slot];
    if (local.claimed.exchange(false)) GiveNameBack(*table, local.claimHash.load(), true);
}

namespace {

void HoldTablesForFork() noexcept {
    namespaces.HoldForFork();
    tablesGuard.lock();
}

void ReleaseTablesInParent() noexcept {
    tablesGuard.unlock();
    namespaces.ReleaseAfterFork();
}

// The child has the tables as they were between two calls. Closing its copy
// of a description leaves the parent's byte-range locks alone: they go with
// the description's last close.
void ForgetObjectsInChild() noexcept {
    posix::cachedThreadId = 0;
    absentIn = {};
    for (Handle& handle : handles) {
        if (handle.table != nullptr) {
            handle.table = nullptr;
            handle.inherited = true;
        }
    }
    for (Table& table : tables) Unmap(table);
    tablesGuard.unlock();
    namespaces.ReleaseAfterFork();
}

[[gnu::constructor]] void WatchForks() {
    pthread_key_create(&endingThreads, ReleaseNamesOfEndingThread);
    pthread_atfork(HoldTablesForFork, ReleaseTablesInParent, ForgetObjectsInChild);
}

}  // namespace
}  // namespace varno::platform

namespace varno::platform::posix {

pthread_mutex_t* MutexMemory(MutexHandle handle) noexcept { return &handle->table->shared->slots[handle->slot].mutex; }

Opened OpenNamedMutexFor(const Utf16* name, MutexHandle* handle) noexcept {
    const Found found = OpenOrMake(name, false, ObjectKind::Mutex);
    *handle = found.handle;
    return found.opened;
}

MutexHandle CreateObjectOfAnotherKind(const Utf16* name) noexcept {
    const Found found = OpenOrMake(name, true, ObjectKind::Other);
    return found.made ? found.handle : nullptr;
}

long OtherBuildUsingNamespace() noexcept {
    struct stat seen {};
    const Folder folder = OpenNamespace(&seen);
    if (!folder.valid()) return 0;
    const Fd fd(OpenAt(folder.fd, kTableFileName, O_RDWR | kOpenFlags));
    struct stat info {};
    if (!fd.valid() || systemCalls.fstat(fd.get(), &info) != 0 || BuildOf(fd.get(), info) != TableBuild::Another) {
        return 0;
    }
    const long process = RegisteredProcess(fd.get());
    return process == kReplacerAtWork ? 0 : process;
}

bool UsableSharedLocks(const char* folder) noexcept {
    struct stat info {};
    return systemCalls.fstatat(AT_FDCWD, folder, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == 0 && (info.st_mode & 01777) == 01777;
}

bool ChooseNamespace(const char* override, const char* sharedLocks, const char* temporary, unsigned uid, char* path,
                     std::size_t size) noexcept {
    int length;
    if (override != nullptr && override[0] != 0) {
        if (override[0] != '/') return false;
        length = snprintf(path, size, "%s", override);
    } else {
        length = snprintf(path, size, "%s/varno-%u", sharedLocks != nullptr ? sharedLocks : temporary, uid);
    }
    return length > 0 && static_cast<std::size_t>(length) < size;
}

}  // namespace varno::platform::posix
