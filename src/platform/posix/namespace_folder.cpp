// The namespace folder: where a user's named objects live, chosen once per
// process and kept open in a cache of checked folders.
//
// Divisions:
// - Choosing the folder: the override, /run/lock when it serves, /tmp.
// - Opening it through the cache, and holding the cache over a fork.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/identity.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {
namespace {

posix::FolderCache namespaces;

// /run/lock on Debian and its kin: neither a logout nor the ageing of
// temporary files removes what is in it, so one namespace serves every
// process of the user, logged in or not, for as long as any holds a lock.
constexpr char kSharedLocks[] = "/run/lock";

// Whether kSharedLocks serves, found out once: it depends on the machine
// alone. -1 until known.
std::atomic<int> sharedLocksUsable{-1};

}  // namespace

posix::Folder OpenNamespace(struct stat* seen) noexcept {
    seen->st_nlink = 0;
    int usable = sharedLocksUsable.load(std::memory_order_relaxed);
    if (usable < 0) {
        usable = posix::UsableSharedLocks(kSharedLocks) ? 1 : 0;
        sharedLocksUsable.store(usable, std::memory_order_relaxed);
    }
    char path[4096];
    if (!posix::ChooseNamespace(::getenv(posix::kNamespaceVariable), usable != 0 ? kSharedLocks : nullptr, "/tmp",
                                static_cast<unsigned>(posix::EffectiveUid()), path, sizeof path)) {
        return {};
    }
    posix::Folder folder = namespaces.Find(path, seen);
    if (folder.valid()) return folder;
    seen->st_nlink = 0;
    folder.owned = posix::OpenPrivateFolder(AT_FDCWD, path, true);
    if (folder.owned.valid()) namespaces.Keep(path, folder);
    return folder;
}

void HoldNamespacesForFork() noexcept { namespaces.HoldForFork(); }

void ReleaseNamespacesAfterFork() noexcept { namespaces.ReleaseAfterFork(); }

}  // namespace varno::platform::objects

namespace varno::platform::posix {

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
