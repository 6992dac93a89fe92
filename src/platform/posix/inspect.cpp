// Looking at mutexes and keys without changing them, and decoding names, for
// the tools. Apart from the library, which never needs any of it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "common/utf16.h"
#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/user_keys.h"

namespace varno::platform {
namespace {

constexpr Status kAccessDenied = 5;

using utf::IsHighSurrogate;
using utf::IsLowSurrogate;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

namespace varno::platform::posix {

long DecodeFileName(const char* fileName, Utf16* name, std::size_t capacity) noexcept {
    std::size_t length = 0;
    const auto put = [&](std::uint32_t unit) {
        if (length >= capacity) return false;
        name[length++] = static_cast<Utf16>(unit);
        return true;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(fileName);
    if (*p == 0) return -1;
    while (*p != 0) {
        std::uint32_t c = *p;
        if (c == '%') {
            std::uint32_t unit = 0;
            for (int k = 1; k <= 4; ++k) {
                const int digit = HexDigit(static_cast<char>(p[k]));
                if (digit < 0) return -1;
                unit = unit << 4 | static_cast<std::uint32_t>(digit);
            }
            // Only what the encoder escapes may be escaped, so each name has
            // one encoding; a zero ends a name and is never in one.
            if (unit == 0 || (StandsForItself(unit) && !IsHighSurrogate(unit) && !IsLowSurrogate(unit))) return -1;
            // Nor is a pair of surrogates escaped one by one: the encoder
            // writes a pair as its character.
            if (IsLowSurrogate(unit) && length > 0 && IsHighSurrogate(name[length - 1])) return -1;
            if (!put(unit)) return -1;
            p += 5;
            continue;
        }
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) return -1;
        if (extra > 0) c &= 0x3F >> extra;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) return -1;
            c = c << 6 | (p[k] & 0x3Fu);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[extra] || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c) || !StandsForItself(c)) {
            return -1;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            if (!put(0xD800 + ((c - 0x10000) >> 10)) || !put(0xDC00 + ((c - 0x10000) & 0x3FF))) return -1;
        } else if (!put(c)) {
            return -1;
        }
    }
    name[length] = 0;
    return static_cast<long>(length);
}

}  // namespace varno::platform::posix
