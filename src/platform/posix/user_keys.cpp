// The current user's keys as folders: the hive's SOFTWARE root is the user's
// configuration folder, each key below it a folder (mode 0700), each value a
// file (mode 0600) holding its type, its name as given and its raw bytes.
// Value names compare without regard to case, as the registry's do; every
// write replaces the file whole, so a value is never seen torn.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/thread_id.h"
#include "platform/posix/user_keys.h"

namespace varno::platform {

using posix::FolderOf;
using posix::kMaxNameUnits;
using posix::kValueMagic;
using posix::ReadHeader;
using posix::ValueHeader;

namespace {

using posix::Fd;

// The other statuses, by the registry's numbers.
constexpr Status kAccessDenied = 5;
constexpr Status kInvalidData = 13;
constexpr Status kMoreData = 234;

constexpr char kRoot[] = "SOFTWARE\\";

// The configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
bool ConfigHome(char (&path)[4096]) noexcept {
    const char* config = ::getenv("XDG_CONFIG_HOME");
    const char* home = ::getenv("HOME");
    int length = -1;
    if (config != nullptr && config[0] == '/') {
        length = snprintf(path, sizeof path, "%s", config);
    } else if (home != nullptr && home[0] == '/') {
        length = snprintf(path, sizeof path, "%s/.config", home);
    }
    return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

posix::FolderCache keyFolders;

// Walks the key's folders below the configuration folder, without following
// a symbolic link; invalid when a part is missing (and create is false) or
// is not a folder of the user's own. A folder walked once is found again
// through the cache by its whole path.
posix::Folder OpenKeyFolder(const char* path, bool create) noexcept {
    if (strncasecmp(path, kRoot, sizeof kRoot - 1) != 0) return {};
    char home[4096];
    if (!ConfigHome(home)) return {};
    char whole[4096];
    const int length = snprintf(whole, sizeof whole, "%s/%s", home, path + sizeof kRoot - 1);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof whole) return {};
    for (char* c = whole; *c != 0; ++c) {
        if (*c == '\\') *c = '/';
    }
    posix::Folder found = keyFolders.Find(whole);
    if (found.valid()) return found;

    if (create && ::mkdir(home, 0700) != 0 && errno != EEXIST) return {};
    Fd folder(::open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* part = path + sizeof kRoot - 1;
    while (folder.valid() && *part != 0) {
        const char* end = std::strchr(part, '\\');
        const std::size_t partLength = end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        char name[posix::kFileNameBytes];
        if (partLength == 0 || partLength >= sizeof name || part[0] == '.' ||
            std::memchr(part, '/', partLength) != nullptr) {
            return {};
        }
        std::memcpy(name, part, partLength);
        name[partLength] = 0;
        folder = posix::OpenPrivateFolder(folder.get(), name, create);
        part += partLength + (end != nullptr ? 1 : 0);
    }
    if (!folder.valid()) return {};
    found.owned = std::move(folder);
    keyFolders.Keep(whole, found);
    return found;
}

// A key is its folder's descriptor: fd + 1 when the key owns it, -(fd + 1)
// when it is the cache's.
KeyHandle ToKey(posix::Folder& folder) noexcept {
    const std::intptr_t fd = folder.fd;
    const bool owned = folder.owned.valid();
    folder.owned.release();
    return reinterpret_cast<KeyHandle>(owned ? fd + 1 : -(fd + 1));  // NOLINT
}

std::uint32_t NameUnits(const Utf16* name) noexcept {
    std::uint32_t length = 0;
    while (name[length] != 0) ++length;
    return length;
}

// Whether the value's file holds exactly what a write would put there. A
// lock taken again by the same owner writes nothing, so it costs a read
// rather than a new file renamed over the old one, which file systems make
// slow on purpose (ext4 starts writing the new file back at once).
bool HoldsAlready(int folder, const char* fileName, const ValueHeader& header, const Utf16* valueName,
                  const void* data) noexcept {
    constexpr std::size_t kRoom = 1024;
    const std::size_t total = sizeof header + header.nameBytes + header.dataBytes;
    if (total > kRoom) return false;
    Fd file(::openat(folder, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return false;
    unsigned char stored[kRoom + 1];
    if (::pread(file.get(), stored, sizeof stored, 0) != static_cast<ssize_t>(total)) return false;
    return std::memcmp(stored, &header, sizeof header) == 0 &&
           std::memcmp(stored + sizeof header, valueName, header.nameBytes) == 0 &&
           std::memcmp(stored + sizeof header + header.nameBytes, data, header.dataBytes) == 0;
}

}  // namespace

namespace posix {

bool ReadHeader(int file, ValueHeader& header) noexcept {
    return ::pread(file, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           header.magic == kValueMagic && header.nameBytes <= kMaxNameUnits * sizeof(Utf16);
}

int FolderOf(KeyHandle key) noexcept {
    const auto value = reinterpret_cast<std::intptr_t>(key);
    return static_cast<int>((value > 0 ? value : -value) - 1);
}

}  // namespace posix

Status OpenUserKey(const char* path, KeyAccess /*access*/, KeyHandle* key) noexcept {
    *key = nullptr;
    posix::Folder folder = OpenKeyFolder(path, false);
    if (!folder.valid()) return errno == ENOENT ? kNotFound : kAccessDenied;
    *key = ToKey(folder);
    return kSuccess;
}

Status CreateUserKey(const char* path, KeyHandle* key) noexcept {
    *key = nullptr;
    posix::Folder folder = OpenKeyFolder(path, true);
    if (!folder.valid()) return kAccessDenied;
    *key = ToKey(folder);
    return kSuccess;
}

Status QueryKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t* type, void* data,
                     std::uint32_t* size) noexcept {
    char fileName[posix::kFileNameBytes];
    if (!posix::EncodeFileName(valueName, posix::Case::Fold, fileName)) return kNotFound;
    Fd file(::openat(FolderOf(key), fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return errno == ENOENT ? kNotFound : kAccessDenied;
    ValueHeader header{};
    struct stat info {};
    if (!ReadHeader(file.get(), header) || ::fstat(file.get(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) !=
            sizeof header + std::uint64_t{header.nameBytes} + header.dataBytes) {
        return kInvalidData;
    }
    if (type != nullptr) *type = header.type;
    const std::uint32_t room = *size;
    *size = header.dataBytes;
    if (header.dataBytes > room) return kMoreData;
    const off_t offset = static_cast<off_t>(sizeof header + header.nameBytes);
    if (::pread(file.get(), data, header.dataBytes, offset) != static_cast<ssize_t>(header.dataBytes)) {
        return kInvalidData;
    }
    return kSuccess;
}

Status SetKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t type, const void* data,
                   std::uint32_t size) noexcept {
    char fileName[posix::kFileNameBytes];
    const std::uint32_t nameUnits = NameUnits(valueName);
    if (nameUnits > kMaxNameUnits || !posix::EncodeFileName(valueName, posix::Case::Fold, fileName)) {
        return kAccessDenied;
    }
    const int folder = FolderOf(key);
    ValueHeader header{kValueMagic, type, nameUnits * static_cast<std::uint32_t>(sizeof(Utf16)), size};
    if (HoldsAlready(folder, fileName, header, valueName, data)) return kSuccess;

    char temporary[64];
    Fd file = posix::CreateTemporary(folder, O_WRONLY, temporary);
    if (!file.valid()) return kAccessDenied;
    struct iovec parts[] = {
        {&header, sizeof header}, {const_cast<Utf16*>(valueName), header.nameBytes}, {const_cast<void*>(data), size}};
    const auto total = static_cast<ssize_t>(sizeof header + header.nameBytes + size);
    // A new file, then a rename over the old: a reader sees one or the other.
    const bool written = ::writev(file.get(), parts, 3) == total;
    file.reset();
    if (!written || ::renameat(folder, temporary, folder, fileName) != 0) {
        ::unlinkat(folder, temporary, 0);
        return kAccessDenied;
    }
    return kSuccess;
}

void CloseKey(KeyHandle key) noexcept {
    if (reinterpret_cast<std::intptr_t>(key) > 0) ::close(FolderOf(key));
}

}  // namespace varno::platform
