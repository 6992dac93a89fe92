// Named mutexes with Windows' semantics, for the processes of one user.
//
// An object is a small file in the user's namespace folder holding a
// process-shared, robust, recursive pthread mutex, mapped shared. Every
// handle is one open file description with a shared flock on it, so "does
// any handle exist anywhere" is "can I take the flock exclusively": the
// closer of the last handle, or an opener finding a file that only dead
// processes had open, unlinks it. New objects are built under a temporary
// name and linked into place, so nobody sees one half made.
//
// glibc links the robust mutexes a thread owns into a per-thread list
// through the mutex memory, so each object is mapped once per process and
// stays mapped while any thread of the process owns it.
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
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace {

using posix::Fd;
using posix::kFileNameBytes;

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
    int folder = -1;          // the namespace folder the object's name lives in
    bool ownsFolder = false;  // else the folder is the namespace cache's
    char fileName[kFileNameBytes]{};
    int handles = 0;
    // Which thread of this process owns the mutex, and how many times over;
    // written only by that thread, while it owns it.
    std::atomic<pid_t> owner{0};
    std::atomic<std::uint32_t> depth{0};
};

}  // namespace

// A handle: one open file description of the object, with its shared flock.
struct NamedMutex {
    int fd = -1;  // -1: the entry is free
    Mapping* mapping = nullptr;
};

namespace {

using Handle = NamedMutex;

constexpr std::size_t kMaxObjects = 256;
constexpr std::size_t kMaxHandles = 1024;

// Guards the two tables; never held across a wait.
pthread_mutex_t tablesGuard = PTHREAD_MUTEX_INITIALIZER;
Mapping mappings[kMaxObjects];
Handle handles[kMaxHandles];

class TablesLock {
public:
    TablesLock() noexcept { pthread_mutex_lock(&tablesGuard); }
    ~TablesLock() { pthread_mutex_unlock(&tablesGuard); }
    TablesLock(const TablesLock&) = delete;
    TablesLock& operator=(const TablesLock&) = delete;
};

posix::FolderCache namespaces;

// The namespace: $XDG_RUNTIME_DIR/varno, per user and login, else
// /tmp/varno-<uid>.
posix::Folder OpenNamespace() noexcept {
    char path[4096];
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    const int length = runtime != nullptr && runtime[0] == '/'
                           ? snprintf(path, sizeof path, "%s/varno", runtime)
                           : snprintf(path, sizeof path, "/tmp/varno-%u", static_cast<unsigned>(::geteuid()));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    posix::Folder folder = namespaces.Find(path);
    if (folder.valid()) return folder;
    folder.owned = posix::OpenPrivateFolder(AT_FDCWD, path, true);
    if (folder.owned.valid()) namespaces.Keep(path, folder);
    return folder;
}

using posix::ThreadId;

void ForgetThreadId() noexcept { posix::cachedThreadId = 0; }

[[gnu::constructor]] void AskAgainAfterFork() { pthread_atfork(nullptr, nullptr, ForgetThreadId); }

// Whether fileName still names the object of this device and inode: a last
// closer may have removed it, and a new object may have taken its place.
bool StillNamed(int folder, const char* fileName, dev_t device, ino_t inode) noexcept {
    struct stat byName {};
    return ::fstatat(folder, fileName, &byName, AT_SYMLINK_NOFOLLOW) == 0 && byName.st_dev == device &&
           byName.st_ino == inode;
}

bool LockFile(int fd, int operation) noexcept {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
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

// Caller holds the tables lock. Unmaps once no handle and no owner is left.
void DropMapping(Mapping& mapping) noexcept {
    if (mapping.handles > 0 || mapping.owner.load() != 0) return;
    ::munmap(mapping.object, sizeof(MutexObject));
    if (mapping.ownsFolder) ::close(mapping.folder);
    mapping.object = nullptr;
    mapping.folder = -1;
}

// Makes fd (with its shared flock) a handle of the object, mapping it when
// this process has not yet. Takes fd over on success.
MutexHandle AddHandle(const posix::Folder& folder, const char* fileName, Fd& fd, const struct stat& info) noexcept {
    TablesLock hold;
    Handle* handle = nullptr;
    for (Handle& candidate : handles) {
        if (candidate.fd < 0) {
            handle = &candidate;
            break;
        }
    }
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
        void* memory = ::mmap(nullptr, sizeof(MutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (memory == MAP_FAILED) return nullptr;
        const bool ownsFolder = folder.owned.valid();
        const int ownFolder = ownsFolder ? ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0) : folder.fd;
        if (ownFolder < 0) {
            ::munmap(memory, sizeof(MutexObject));
            return nullptr;
        }
        mapping->object = static_cast<MutexObject*>(memory);
        mapping->device = info.st_dev;
        mapping->inode = info.st_ino;
        mapping->folder = ownFolder;
        mapping->ownsFolder = ownsFolder;
        snprintf(mapping->fileName, sizeof mapping->fileName, "%s", fileName);
        mapping->handles = 0;
        mapping->owner.store(0);
        mapping->depth.store(0);
    }
    ++mapping->handles;
    handle->mapping = mapping;
    handle->fd = fd.release();
    return handle;
}

enum class Found { Yes, No, Refused };

bool MappedHere(const struct stat& info) noexcept {
    TablesLock hold;
    return FindMapping(info) != nullptr;
}

bool IsMutexObject(int fd, const struct stat& info) noexcept {
    MutexObject header{};
    return S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(sizeof(MutexObject)) &&
           ::pread(fd, &header, sizeof header.magic + sizeof header.size, 0) ==
               static_cast<ssize_t>(sizeof header.magic + sizeof header.size) &&
           header.magic == kMutexMagic && header.size == sizeof(MutexObject);
}

// Opens the existing object fileName as a handle.
Found OpenExisting(const posix::Folder& folder, const char* fileName, MutexHandle* opened) noexcept {
    for (;;) {
        Fd fd(::openat(folder.fd, fileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return errno == ENOENT ? Found::No : Found::Refused;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return Found::Refused;
        // An object this process has mapped is alive (it holds a handle)
        // and was checked when it was mapped.
        const bool known = MappedHere(info);
        if (!known && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // No handle anywhere: the processes that had it open are gone.
            if (StillNamed(folder.fd, fileName, info.st_dev, info.st_ino)) ::unlinkat(folder.fd, fileName, 0);
            return Found::No;
        }
        if (!LockFile(fd.get(), LOCK_SH)) return Found::Refused;
        // A last closer may have unlinked it before we had the flock.
        if (!StillNamed(folder.fd, fileName, info.st_dev, info.st_ino)) continue;
        if (!known && !IsMutexObject(fd.get(), info)) return Found::Refused;  // an object of another kind
        *opened = AddHandle(folder, fileName, fd, info);
        return *opened != nullptr ? Found::Yes : Found::Refused;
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

Handle& HandleOf(MutexHandle handle) noexcept { return *handle; }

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

// Builds a new object under a temporary name, owned by the calling thread,
// and links it into place.
Made MakeNew(const posix::Folder& folder, const char* fileName, MutexHandle* made) noexcept {
    char temporary[64];
    Fd fd = posix::CreateTemporary(folder.fd, O_RDWR, temporary);
    if (!fd.valid()) return Made::Failed;
    struct stat info {};
    MutexHandle handle = nullptr;
    if (::ftruncate(fd.get(), sizeof(MutexObject)) != 0 || !LockFile(fd.get(), LOCK_SH) ||
        ::fstat(fd.get(), &info) != 0 || (handle = AddHandle(folder, fileName, fd, info)) == nullptr) {
        ::unlinkat(folder.fd, temporary, 0);
        return Made::Failed;
    }
    Mapping& mapping = *HandleOf(handle).mapping;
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
    const bool linked = ready && ::linkat(folder.fd, temporary, folder.fd, fileName, 0) == 0;
    const int linkError = errno;
    ::unlinkat(folder.fd, temporary, 0);
    if (linked) {
        *made = handle;
        return Made::Yes;
    }
    if (ready) ReleaseMutexOnce(handle);
    CloseMutex(handle);
    return ready && linkError == EEXIST ? Made::Exists : Made::Failed;
}

}  // namespace

MutexHandle OpenNamedMutex(const Utf16* name) noexcept {
    char fileName[kFileNameBytes];
    if (!posix::EncodeFileName(name, posix::Case::Keep, fileName)) return nullptr;
    const posix::Folder folder = OpenNamespace();
    MutexHandle opened = nullptr;
    if (!folder.valid() || OpenExisting(folder, fileName, &opened) != Found::Yes) return nullptr;
    return opened;
}

CreatedMutex CreateNamedMutex(const Utf16* name) noexcept {
    char fileName[kFileNameBytes];
    if (!posix::EncodeFileName(name, posix::Case::Keep, fileName)) return {nullptr, false};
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
            case Found::Yes:
                return {handle, true};
            case Found::Refused:
                return {nullptr, false};
            case Found::No:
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
    Mapping& mapping = *HandleOf(handle).mapping;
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
    Mapping& mapping = *HandleOf(handle).mapping;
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

void CloseMutex(MutexHandle opaque) noexcept {
    TablesLock hold;
    Handle& handle = HandleOf(opaque);
    Mapping& mapping = *handle.mapping;
    // Exclusive at once means no other handle exists in any process.
    if (::flock(handle.fd, LOCK_EX | LOCK_NB) == 0 &&
        StillNamed(mapping.folder, mapping.fileName, mapping.device, mapping.inode)) {
        ::unlinkat(mapping.folder, mapping.fileName, 0);
    }
    ::close(handle.fd);
    handle.fd = -1;
    handle.mapping = nullptr;
    --mapping.handles;
    DropMapping(mapping);
}

}  // namespace varno::platform

namespace varno::platform::posix {

pthread_mutex_t* MutexMemory(MutexHandle handle) noexcept { return &handle->mapping->object->mutex; }

}  // namespace varno::platform::posix
