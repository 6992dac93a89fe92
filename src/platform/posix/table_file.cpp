// The table file and its mapping: a namespace's object table (object_table.h),
// made with its blocks before anyone maps it, mapped once per process (its
// segments as table_segments.cpp meets them), and replaced when it is of
// another build and nobody uses it.
//
// Divisions:
// - Making a table: its blocks, its guard, linked into place whole.
// - Tables of another build: telling them, replacing them once unused.
// - Mapping and unmapping this process's table of a namespace, and
//   whether its file is still the one at its name.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/posix/named_mutex.h"
#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {

using posix::systemCalls;

// --- Making a table ---------------------------------------------------------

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

namespace {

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
    // Its first segment is all zeros, which is an empty one.
    if (AllocateBlocks(file.fd.get(), 0, posix::TableFileBytes(1), true)) {
        void* memory =
            systemCalls.mmap(nullptr, posix::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd.get(), 0);
        if (memory != MAP_FAILED) {
            auto* shared = static_cast<ObjectTable*>(memory);
            if (InitialiseMutex(&shared->guard, false)) {
                shared->version = posix::kTableVersion;
                shared->size = posix::TableFileBytes(1);
                shared->slotCount = kSegmentSlots;
                shared->processCount = kTableProcesses;
                shared->segmentCount = 1;
                shared->magic = posix::kTableMagic;
                linked = replacing ? systemCalls.renameat(folder, file.temporary, folder, posix::kTableFileName) == 0
                                   : file.LinkAs(folder, posix::kTableFileName) == 0;
                linkError = errno;
            }
            systemCalls.munmap(memory, posix::kHeaderBytes);
        }
    }
    file.RemoveName(folder);
    return linked || linkError == EEXIST;
}

bool LayoutMatches(const ObjectTable& shared) noexcept {
    return shared.magic == posix::kTableMagic && shared.version == posix::kTableVersion &&
           posix::SegmentsOfSize(shared.size) != 0 && shared.slotCount == kSegmentSlots &&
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
// (whole as far as the fixed header tells), or no table at all. A table of
// this build may be a segment longer than its header says while a grower
// is between the two.
TableBuild BuildOf(int fd, const struct stat& info) noexcept {
    std::uint32_t header[3]{};
    if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(posix::kFixedHeaderBytes) ||
        systemCalls.pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header[0] != posix::kTableMagic) {
        return TableBuild::None;
    }
    if (header[1] != posix::kTableVersion) {
        return header[2] == static_cast<std::uint64_t>(info.st_size) ? TableBuild::Another : TableBuild::None;
    }
    const std::size_t inFile = posix::SegmentsOfSize(static_cast<std::uint64_t>(info.st_size));
    const std::size_t inHeader = posix::SegmentsOfSize(header[2]);
    return inHeader != 0 && inFile >= inHeader && inFile <= inHeader + 1 ? TableBuild::This : TableBuild::None;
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

}  // namespace

// --- Mapping ----------------------------------------------------------------

void Unmap(Table& table) noexcept {
    if (table.fd >= 0) systemCalls.close(table.fd);
    if (table.file >= 0) systemCalls.close(table.file);
    if (table.claims >= 0) systemCalls.close(table.claims);
    if (table.folder >= 0) systemCalls.close(table.folder);
    UnmapSegments(table);
    UnmapClaims(table);
    if (table.shared != nullptr) systemCalls.munmap(table.shared, posix::kHeaderBytes);
    table.shared = nullptr;
    table.process = kNoRegistration;
    table.lastProcess = kNoRegistration;
    table.fd = -1;
    table.file = -1;
    table.claims = -1;
    table.folder = -1;
    table.settled = false;
    table.handles = 0;
    table.owned.store(0);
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
                if (ReplaceOtherBuild(folder.fd, info, deadline) != Replaced::Yes) {
                    Refuse(Refusal::OtherBuild);
                    return false;
                }
                continue;
            case TableBuild::None:
                Refuse(Refusal::Namespace);
                return false;
        }
        if (!AllocateBlocks(fd.get(), 0, posix::kHeaderBytes, false)) return false;
        // The registration goes on a description of its own: a mapping keeps
        // the description it was made from, and that description's locks
        // with it, until it is unmapped.
        Fd registration(posix::OpenAt(folder.fd, posix::kTableFileName, O_RDWR | posix::kOpenFlags));
        struct stat again {};
        if (!registration.valid() || systemCalls.fstat(registration.get(), &again) != 0) return false;
        if (again.st_dev != info.st_dev || again.st_ino != info.st_ino) continue;  // replaced meanwhile
        void* memory = systemCalls.mmap(nullptr, posix::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (memory == MAP_FAILED) return false;
        table.shared = static_cast<ObjectTable*>(memory);
        ++table.serial;
        table.fd = registration.release();
        table.file = fd.release();
        table.device = info.st_dev;
        table.inode = info.st_ino;
        table.folder = systemCalls.fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
        table.folderDevice = folder.device;
        table.folderInode = folder.inode;
        bool registered = false;
        bool retired = false;
        if (table.folder >= 0 && LayoutMatches(*table.shared)) {
            // The segments there are now are mapped before the guard is
            // taken, so that processes that come at once do not map them
            // one after another; the guard maps any added meanwhile. The
            // claims file is found under it, so that a new one is made and
            // recorded by one process alone.
            if (MeetSegments(table)) {
                TableGuard guard(table, deadline);
                if (!guard.held()) {
                    Refuse(guard.retired() ? Refusal::OtherBuild : Refusal::Busy);
                } else if (!AttachClaims(guard, table)) {
                    Refuse(Refusal::ClaimsFile);
                } else if (!Register(guard, table)) {
                    Refuse(Refusal::Processes);
                } else {
                    registered = true;
                }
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

}  // namespace varno::platform::objects

namespace varno::platform::posix {

long OtherBuildUsingNamespace() noexcept {
    struct stat seen {};
    const Folder folder = objects::OpenNamespace(&seen);
    if (!folder.valid()) return 0;
    const Fd fd(OpenAt(folder.fd, kTableFileName, O_RDWR | kOpenFlags));
    struct stat info {};
    if (!fd.valid() || systemCalls.fstat(fd.get(), &info) != 0 ||
        objects::BuildOf(fd.get(), info) != objects::TableBuild::Another) {
        return 0;
    }
    const long process = objects::RegisteredProcess(fd.get());
    return process == objects::kReplacerAtWork ? 0 : process;
}

}  // namespace varno::platform::posix
