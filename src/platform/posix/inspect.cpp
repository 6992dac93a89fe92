// Looking at mutexes and keys without changing them, for the tools. Apart from the library, which never needs any of
// it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/user_keys.h"

namespace varno::platform {
namespace {

constexpr Status kAccessDenied = 5;

}  // namespace

// Reads the robust futex word, which the kernel defines: the owner's thread
// id, and FUTEX_OWNER_DIED once that thread ended owning the mutex and
// nobody has taken it since.
MutexState InspectNamedMutex(const Utf16* name) noexcept {
    constexpr std::uint32_t kOwnerDied = 0x40000000;
    constexpr std::uint32_t kOwnerMask = 0x3FFFFFFF;
    UniqueMutex handle;
    switch (posix::OpenNamedMutexFor(name, handle.out())) {
        case posix::Opened::Yes:
            break;
        case posix::Opened::Absent:
            return MutexState::Absent;
        case posix::Opened::Refused:
            // A namespace that is refused (a link, another's, open to others),
            // a name no object may have, or an object of another kind.
            return MutexState::Unreadable;
    }
    const auto word =
        static_cast<std::uint32_t>(__atomic_load_n(&posix::MutexMemory(handle.get())->__data.__lock, __ATOMIC_ACQUIRE));
    if ((word & kOwnerMask) != 0) return MutexState::Held;
    return (word & kOwnerDied) != 0 ? MutexState::Abandoned : MutexState::Free;
}

long NamespaceInUseByAnotherBuild() noexcept { return posix::OtherBuildUsingNamespace(); }

Status ListKeyValues(KeyHandle key, ValueVisitor visit, void* context) noexcept {
    DIR* folder = ::fdopendir(::fcntl(posix::FolderOf(key), F_DUPFD_CLOEXEC, 0));
    if (folder == nullptr) return kAccessDenied;
    ::rewinddir(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;  // ".", "..", and writes in progress
        Utf16 name[posix::kMaxNameUnits + 1];
        // Not a value (a FIFO or a folder among them), or one replaced while we looked.
        if (posix::ReadValueName(posix::FolderOf(key), entry->d_name, name, posix::kMaxNameUnits) < 0) continue;
        if (!visit(context, name)) break;
    }
    ::closedir(folder);
    return kSuccess;
}

}  // namespace varno::platform
