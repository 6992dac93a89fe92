// Named mutexes with Windows' semantics, for the processes of one user.
//
// An object is a small file in the user's namespace folder holding a
// process-shared, robust, recursive pthread mutex, mapped shared. Each
// process that has handles to an object holds one open file description of
// it with a shared flock on it, so "does any handle exist anywhere" is "can
// I take the flock exclusively": the closer of a process's last handle, or
// an opener finding a file that only dead processes had open, unlinks it.
// Handles within a process are counted on the mapping. New objects are
// built under a temporary name and linked into place, so nobody sees one
// half made.
//
// glibc links the robust mutexes a thread owns into a per-thread list
// through the mutex memory, so each object is mapped once per process and
// stays mapped while any thread of the process owns it.
//
// A child of fork is a new process: it starts with no handles. Its copies of
// the descriptors share their open file descriptions, and with them the
// flocks, with the parent's, so the child closes them without touching a
// flock, unmaps, and leaves the handles it inherited inert.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace {

using posix::Fd;
using posix::kFileNameBytes;
using posix::systemCalls;

constexpr std::uint32_t kMutexMagic = 0x4D4E5256;  // "VRNM"

// The layout of an object's file.
struct MutexObject {
    std::uint32_t magic;
    std::uint32_t size;  // sizeof(MutexObject), so builds of another layout refuse it
    pthread_mutex_t mutex;
};

// One per object this process has mapped.
struct Mapping {
    MutexObject* object = nullptr;  // null: the entry is free
    dev_t device = 0;
    ino_t inode = 0;
    dev_t folderDevice = 0;  // the namespace folder the object's name lives in
    ino_t folderInode = 0;
    int fd = -1;      // this process's open file description, with its shared flock; -1 once none
    int folder = -1;  // a descriptor of that folder
    int handles = 0;
    // Which thread of this process owns the mutex, and how many times over;
    // written only by that thread, while it owns it.
    std::atomic<pid_t> owner{0};
    std::atomic<std::uint32_t> depth{0};
    bool ownsFolder = false;  // else the folder is the namespace cache's
    char fileName[kFileNameBytes]{};
};

}  // namespace

// A handle: a count on its object's mapping. An entry inherited over fork
// serves again only once the child has closed it.
struct NamedMutex {
    Mapping* mapping = nullptr;  // null: the entry is free, or inherited over fork
    bool inherited = false;      // a parent's handle, inert in this child of fork until closed
};

namespace {

using Handle = NamedMutex;

constexpr std::size_t kMaxObjects = 256;
constexpr std::size_t kMaxHandles = 1024;

// Guards the two tables; never held across a wait.
LocalMutex tablesGuard;
Mapping mappings[kMaxObjects];
Handle handles[kMaxHandles];

class TablesLock {
public:
    TablesLock() noexcept { tablesGuard.lock(); }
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

posix::Folder OpenNamespace() noexcept {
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
    posix::Folder folder = namespaces.Find(path);
    if (folder.valid()) return folder;
    folder.owned = posix::OpenPrivateFolder(AT_FDCWD, path, true);
    if (folder.owned.valid()) namespaces.Keep(path, folder);
    return folder;
}

using posix::ThreadId;

void HoldTablesForFork() noexcept {
    namespaces.HoldForFork();
    tablesGuard.lock();
}

void ReleaseTablesInParent() noexcept {
    tablesGuard.unlock();
    namespaces.ReleaseAfterFork();
}

// The child has the tables as they were between two calls. Closing its copy
// of a descriptor leaves the parent's flock alone; it is the last close of
// a description that drops it.
void ForgetObjectsInChild() noexcept {
    posix::cachedThreadId = 0;
    for (Handle& handle : handles) {
        if (handle.mapping != nullptr) {
            handle.mapping = nullptr;
            handle.inherited = true;
        }
    }
    for (Mapping& mapping : mappings) {
        if (mapping.object == nullptr) continue;
        if (mapping.fd >= 0) systemCalls.close(mapping.fd);
        if (mapping.ownsFolder) systemCalls.close(mapping.folder);
        systemCalls.munmap(mapping.object, sizeof(MutexObject));
        mapping.object = nullptr;
        mapping.fd = -1;
        mapping.folder = -1;
        mapping.handles = 0;
        mapping.owner.store(0);
        mapping.depth.store(0);
    }
    tablesGuard.unlock();
    namespaces.ReleaseAfterFork();
}

[[gnu::constructor]] void WatchForks() {
    pthread_atfork(HoldTablesForFork, ReleaseTablesInParent, ForgetObjectsInChild);
}

// Whether fileName still names the object of this device and inode: a last
// closer may have removed it, and a new object may have taken its place.
bool StillNamed(int folder, const char* fileName, dev_t device, ino_t inode) noexcept {
    struct stat byName {};
    return systemCalls.fstatat(folder, fileName, &byName, AT_SYMLINK_NOFOLLOW) == 0 && byName.st_dev == device &&
           byName.st_ino == inode;
}

bool LockFile(int fd, int operation) noexcept {
    while (systemCalls.flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Gives the file its blocks before anyone writes through a mapping of it: a
// page that a full file system cannot supply would end the writer with
// SIGBUS. On a file system without fallocate a new file is written instead
// (zeros); an existing one is left to its creator's allocation.
bool AllocateBlocks(int fd, bool isNew) noexcept {
    for (;;) {
        if (systemCalls.fallocate(fd, 0, 0, sizeof(MutexObject)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return false;
        if (!isNew) return true;
        static constexpr MutexObject kZeros{};
        return systemCalls.pwrite(fd, &kZeros, sizeof kZeros, 0) == static_cast<ssize_t>(sizeof kZeros);
    }
}

// Caller holds the tables lock. A mapping that outlives its handles (its
// owner closed them all) is matched by inode alone; the library never
// leaves a lock owned without a handle, so a later object reusing the
// inode number of a removed one cannot be mistaken for it through Lock.
Mapping* FindMapping(const struct stat& info) noexcept {
    for (Mapping& mapping : mappings) {
        if (mapping.object != nullptr && mapping.device == info.st_dev && mapping.inode == info.st_ino) {
            return &mapping;
        }
    }
    return nullptr;
}

Handle* FreeHandle() noexcept {
    for (Handle& candidate : handles) {
        if (candidate.mapping == nullptr && !candidate.inherited) return &candidate;
    }
    return nullptr;
}

// Caller holds the tables lock. Unmaps once no handle and no owner is left.
void DropMapping(Mapping& mapping) noexcept {
    if (mapping.handles > 0 || mapping.owner.load() != 0) return;
    systemCalls.munmap(mapping.object, sizeof(MutexObject));
    if (mapping.ownsFolder) systemCalls.close(mapping.folder);
    mapping.object = nullptr;
    mapping.folder = -1;
}

// Caller holds the tables lock: the process's last handle to the object is
// gone. Exclusive at once means no other process has one either.
void LastHandleClosed(Mapping& mapping) noexcept {
    if (systemCalls.flock(mapping.fd, LOCK_EX | LOCK_NB) == 0 &&
        StillNamed(mapping.folder, mapping.fileName, mapping.device, mapping.inode)) {
        systemCalls.unlinkat(mapping.folder, mapping.fileName, 0);
    }
    systemCalls.close(mapping.fd);
    mapping.fd = -1;
    DropMapping(mapping);
}

// A handle to an object this process has open already under fileName, or
// null. Costs one fstatat, and no descriptor.
MutexHandle HandleByName(const posix::Folder& folder, const char* fileName) noexcept {
    TablesLock hold;
    for (Mapping& mapping : mappings) {
        if (mapping.object == nullptr || mapping.fd < 0 || mapping.folderDevice != folder.device ||
            mapping.folderInode != folder.inode || std::strcmp(mapping.fileName, fileName) != 0) {
            continue;
        }
        if (!StillNamed(folder.fd, fileName, mapping.device, mapping.inode)) continue;
        Handle* handle = FreeHandle();
        if (handle == nullptr) return nullptr;
        ++mapping.handles;
        handle->mapping = &mapping;
        return handle;
    }
    return nullptr;
}

// Makes fd (with its shared flock) this process's description of the
// object, mapping it when this process has not yet, and adds a handle.
// Takes fd over on success.
MutexHandle AddHandle(const posix::Folder& folder, const char* fileName, Fd& fd, const struct stat& info) noexcept {
    TablesLock hold;
    Handle* handle = FreeHandle();
    if (handle == nullptr) return nullptr;
    Mapping* mapping = FindMapping(info);
    if (mapping == nullptr) {
        for (Mapping& candidate : mappings) {
            if (candidate.object == nullptr) {
                mapping = &candidate;
                break;
            }
        }
        if (mapping == nullptr) return nullptr;
        void* memory = systemCalls.mmap(nullptr, sizeof(MutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (memory == MAP_FAILED) return nullptr;
        const bool ownsFolder = folder.owned.valid();
        const int ownFolder = ownsFolder ? systemCalls.fcntl(folder.fd, F_DUPFD_CLOEXEC, 0) : folder.fd;
        if (ownFolder < 0) {
            systemCalls.munmap(memory, sizeof(MutexObject));
            return nullptr;
        }
        mapping->object = static_cast<MutexObject*>(memory);
        mapping->device = info.st_dev;
        mapping->inode = info.st_ino;
        mapping->fd = -1;
        mapping->folder = ownFolder;
        mapping->ownsFolder = ownsFolder;
        mapping->folderDevice = folder.device;
        mapping->folderInode = folder.inode;
        snprintf(mapping->fileName, sizeof mapping->fileName, "%s", fileName);
        mapping->handles = 0;
        mapping->owner.store(0);
        mapping->depth.store(0);
    }
    // One description a process: a second one of the same object closes,
    // its shared flock with it.
    if (mapping->fd < 0) mapping->fd = fd.release();
    fd.reset();
    ++mapping->handles;
    handle->mapping = mapping;
    return handle;
}

bool MappedHere(const struct stat& info) noexcept {
    TablesLock hold;
    return FindMapping(info) != nullptr;
}

bool IsMutexObject(int fd, const struct stat& info) noexcept {
    MutexObject header{};
    return info.st_size == static_cast<off_t>(sizeof(MutexObject)) &&
           systemCalls.pread(fd, &header, sizeof header.magic + sizeof header.size, 0) ==
               static_cast<ssize_t>(sizeof header.magic + sizeof header.size) &&
           header.magic == kMutexMagic && header.size == sizeof(MutexObject);
}

using posix::Opened;

// Opens the existing object fileName as a handle.
Opened OpenExisting(const posix::Folder& folder, const char* fileName, MutexHandle* opened) noexcept {
    if ((*opened = HandleByName(folder, fileName)) != nullptr) return Opened::Yes;
    for (;;) {
        Fd fd(systemCalls.openat(folder.fd, fileName, O_RDWR | posix::kOpenFlags, 0));
        if (!fd.valid()) return errno == ENOENT ? Opened::Absent : Opened::Refused;
        struct stat info {};
        if (systemCalls.fstat(fd.get(), &info) != 0) return Opened::Refused;
        // A FIFO, a device or a folder under a lock name is no object, and
        // is never waited on.
        if (!S_ISREG(info.st_mode)) return Opened::Refused;
        // An object this process has mapped is alive (it holds a handle)
        // and was checked when it was mapped.
        const bool known = MappedHere(info);
        if (!known && systemCalls.flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // No handle anywhere: the processes that had it open are gone.
            if (StillNamed(folder.fd, fileName, info.st_dev, info.st_ino)) {
                systemCalls.unlinkat(folder.fd, fileName, 0);
            }
            return Opened::Absent;
        }
        if (!LockFile(fd.get(), LOCK_SH)) return Opened::Refused;
        // A last closer may have unlinked it before we had the flock.
        if (!StillNamed(folder.fd, fileName, info.st_dev, info.st_ino)) continue;
        if (!known && (!IsMutexObject(fd.get(), info) || !AllocateBlocks(fd.get(), false))) return Opened::Refused;
        *opened = AddHandle(folder, fileName, fd, info);
        return *opened != nullptr ? Opened::Yes : Opened::Refused;
    }
}

bool InitialiseMutex(pthread_mutex_t* mutex) noexcept {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

void NoteAcquired(Mapping& mapping, bool abandoned) noexcept {
    const pid_t self = ThreadId();
    if (!abandoned && mapping.owner.load() == self) {
        mapping.depth.fetch_add(1);
    } else {
        mapping.depth.store(1);
        mapping.owner.store(self);
    }
}

enum class Made { Yes, Exists, Failed };

// Where a new object is built before it is linked into place: a file with no
// name at all (O_TMPFILE, linked through /proc), which nothing can leave
// behind, or else a temporary name, which a process killed in between does.
struct Unlinked {
    Fd fd;
    char temporary[64]{};  // empty: the file has no name
    char procPath[48]{};

    bool Create(int folder) noexcept {
        static std::atomic<int> anonymous{-1};  // -1 until known: whether files without a name serve
        if (anonymous.load(std::memory_order_relaxed) != 0) {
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

// Builds a new object, owned by the calling thread, and links it into
// place. On every failure the temporary name goes.
Made MakeNew(const posix::Folder& folder, const char* fileName, MutexHandle* made) noexcept {
    Unlinked file;
    if (!file.Create(folder.fd)) return Made::Failed;
    struct stat info {};
    MutexHandle handle = nullptr;
    if (!AllocateBlocks(file.fd.get(), true) || !LockFile(file.fd.get(), LOCK_SH) ||
        systemCalls.fstat(file.fd.get(), &info) != 0 ||
        (handle = AddHandle(folder, fileName, file.fd, info)) == nullptr) {
        file.RemoveName(folder.fd);
        return Made::Failed;
    }
    Mapping& mapping = *handle->mapping;
    MutexObject& object = *mapping.object;
    const bool ready = InitialiseMutex(&object.mutex) && pthread_mutex_lock(&object.mutex) == 0;
    if (ready) {
        NoteAcquired(mapping, false);
        object.size = sizeof(MutexObject);
        object.magic = kMutexMagic;
        // Threads of this process that find the object by name use it only
        // after taking the tables lock: taking it once here orders the
        // initialisation before them. Other processes see it once linked.
        TablesLock publish;
    }
    const bool linked = ready && file.LinkAs(folder.fd, fileName) == 0;
    const int linkError = errno;
    file.RemoveName(folder.fd);
    if (linked) {
        *made = handle;
        return Made::Yes;
    }
    if (ready) ReleaseMutexOnce(handle);
    CloseMutex(handle);
    return ready && linkError == EEXIST ? Made::Exists : Made::Failed;
}

// A backslash separates object namespaces under Windows ("Local\", "Global\"),
// which are no part of this one; every name with one is refused alike.
bool EncodeObjectName(const Utf16* name, char (&fileName)[kFileNameBytes]) noexcept {
    if (name == nullptr) return false;
    for (const Utf16* unit = name; *unit != 0; ++unit) {
        if (*unit == u'\\') return false;
    }
    return posix::EncodeFileName(name, posix::Case::Keep, fileName);
}

}  // namespace

MutexHandle OpenNamedMutex(const Utf16* name) noexcept {
    MutexHandle opened = nullptr;
    return posix::OpenNamedMutexFor(name, &opened) == posix::Opened::Yes ? opened : nullptr;
}

CreatedMutex CreateNamedMutex(const Utf16* name) noexcept {
    char fileName[kFileNameBytes];
    if (!EncodeObjectName(name, fileName)) return {nullptr, false};
    const posix::Folder folder = OpenNamespace();
    if (!folder.valid()) return {nullptr, false};
    // Making comes first: the link into place decides between creators, and
    // only a name taken already needs opening. Each round loses only to
    // another creator, so a few rounds settle it.
    for (int round = 0; round < 64; ++round) {
        MutexHandle handle = nullptr;
        switch (MakeNew(folder, fileName, &handle)) {
            case Made::Yes:
                return {handle, false};
            case Made::Failed:
                return {nullptr, false};
            case Made::Exists:
                break;
        }
        switch (OpenExisting(folder, fileName, &handle)) {
            case Opened::Yes:
                return {handle, true};
            case Opened::Refused:
                return {nullptr, false};
            case Opened::Absent:
                break;
        }
    }
    return {nullptr, false};
}

namespace {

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

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer models a robust mutex's EOWNERDEAD only in trylock, so
// builds under it poll trylock until the deadline instead.
int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept {
    for (;;) {
        const int result = pthread_mutex_trylock(mutex);
        if (result != EBUSY) return result;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            return ETIMEDOUT;
        }
        const timespec pause{0, 200000};
        ::nanosleep(&pause, nullptr);
    }
}
#else
int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept {
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}
#endif

}  // namespace

WaitOutcome WaitForMutex(MutexHandle handle, std::uint32_t timeoutMs) noexcept {
    if (handle->mapping == nullptr) return WaitOutcome::Failed;  // inherited over fork
    Mapping& mapping = *handle->mapping;
    pthread_mutex_t* mutex = &mapping.object->mutex;
    const int result = LockBefore(mutex, Deadline(timeoutMs));
    switch (result) {
        case 0:
            NoteAcquired(mapping, false);
            return WaitOutcome::Acquired;
        case EOWNERDEAD:
            // The wait made us the owner; without this the next release
            // would make the mutex unusable for everyone.
            pthread_mutex_consistent(mutex);
            NoteAcquired(mapping, true);
            return WaitOutcome::Abandoned;
        case ETIMEDOUT:
            return WaitOutcome::TimedOut;
        default:
            return WaitOutcome::Failed;
    }
}

bool ReleaseMutexOnce(MutexHandle handle) noexcept {
    if (handle->mapping == nullptr) return false;
    Mapping& mapping = *handle->mapping;
    if (mapping.owner.load() != ThreadId()) return false;
    const std::uint32_t depth = mapping.depth.load();
    mapping.depth.store(depth - 1);
    // Cleared before the release: from then on another thread may own it.
    if (depth == 1) mapping.owner.store(0);
    if (pthread_mutex_unlock(&mapping.object->mutex) != 0) {
        mapping.owner.store(ThreadId());
        mapping.depth.store(depth);
        return false;
    }
    return true;
}

void CloseMutex(MutexHandle handle) noexcept {
    TablesLock hold;
    handle->inherited = false;
    Mapping* mapping = handle->mapping;
    if (mapping == nullptr) return;  // a parent's handle: nothing of it is this process's
    handle->mapping = nullptr;
    if (--mapping->handles == 0) LastHandleClosed(*mapping);
}

}  // namespace varno::platform

namespace varno::platform::posix {

pthread_mutex_t* MutexMemory(MutexHandle handle) noexcept { return &handle->mapping->object->mutex; }

Opened OpenNamedMutexFor(const Utf16* name, MutexHandle* handle) noexcept {
    *handle = nullptr;
    char fileName[kFileNameBytes];
    if (!EncodeObjectName(name, fileName)) return Opened::Refused;
    const Folder folder = OpenNamespace();
    if (!folder.valid()) return Opened::Refused;
    return OpenExisting(folder, fileName, handle);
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
