// Looking at mutexes and keys without changing them, for the tools. Apart from the library, which never needs any of
// it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/object_table.h"
#include "platform/posix/user_keys.h"

namespace varno::platform {
// Reads the robust futex word (object_table.h) without taking the mutex.
MutexState InspectNamedMutex(const Utf16* name) noexcept {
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
    const std::uint32_t word = posix::MutexWord(*posix::MutexMemory(handle.get()));
    if ((word & posix::kFutexOwnerMask) != 0) return MutexState::Held;
    return (word & posix::kFutexOwnerDied) != 0 ? MutexState::Abandoned : MutexState::Free;
}

long NamespaceInUseByAnotherBuild() noexcept { return posix::OtherBuildUsingNamespace(); }

Status ListKeyValues(KeyHandle key, ValueVisitor visit, void* context) noexcept {
    DIR* folder = ::fdopendir(::fcntl(posix::FolderOf(key), F_DUPFD_CLOEXEC, 0));
    if (folder == nullptr) return posix::kAccessDenied;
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
