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

namespace varno::platform {
namespace {

using posix::Fd;

// The other statuses, by the registry's numbers.
constexpr Status kAccessDenied = 5;
constexpr Status kInvalidData = 13;
constexpr Status kMoreData = 234;

constexpr char kRoot[] = "SOFTWARE\\";
constexpr std::uint32_t kValueMagic = 0x564E5256;  // "VRNV"
constexpr std::uint32_t kMaxNameUnits = 16383;     // the registry's limit for value names

struct ValueHeader {
    std::uint32_t magic;
    std::uint32_t type;
    std::uint32_t nameBytes;
    std::uint32_t dataBytes;
};

Fd OpenConfigHome(bool create) noexcept {
    char path[4096];
    const char* config = ::getenv("XDG_CONFIG_HOME");
    const char* home = ::getenv("HOME");
    int length = -1;
    if (config != nullptr && config[0] == '/') {
        length = snprintf(path, sizeof path, "%s", config);
    } else if (home != nullptr && home[0] == '/') {
        length = snprintf(path, sizeof path, "%s/.config", home);
    }
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return Fd();
    if (create && ::mkdir(path, 0700) != 0 && errno != EEXIST) return Fd();
    return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Walks the key's folders below the configuration folder, without following
// a symbolic link; invalid when a part is missing (and create is false) or
// is not a folder of the user's own.
Fd OpenKeyFolder(const char* path, bool create) noexcept {
    if (strncasecmp(path, kRoot, sizeof kRoot - 1) != 0) return Fd();
    Fd folder = OpenConfigHome(create);
    const char* part = path + sizeof kRoot - 1;
    while (folder.valid() && *part != 0) {
        const char* end = std::strchr(part, '\\');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        char name[posix::kFileNameBytes];
        if (length == 0 || length >= sizeof name || part[0] == '.' || std::memchr(part, '/', length) != nullptr) {
            return Fd();
        }
        std::memcpy(name, part, length);
        name[length] = 0;
        folder = posix::OpenPrivateFolder(folder.get(), name, create);
        part += length + (end != nullptr ? 1 : 0);
    }
    return folder;
}

KeyHandle ToKey(Fd folder) noexcept {
    return reinterpret_cast<KeyHandle>(static_cast<std::intptr_t>(folder.release()) + 1);
}
int FolderOf(KeyHandle key) noexcept { return static_cast<int>(reinterpret_cast<std::intptr_t>(key) - 1); }

std::uint32_t NameUnits(const Utf16* name) noexcept {
    std::uint32_t length = 0;
    while (name[length] != 0) ++length;
    return length;
}

}  // namespace

Status OpenUserKey(const char* path, KeyAccess /*access*/, KeyHandle* key) noexcept {
    *key = nullptr;
    Fd folder = OpenKeyFolder(path, false);
    if (!folder.valid()) return errno == ENOENT ? kNotFound : kAccessDenied;
    *key = ToKey(std::move(folder));
    return kSuccess;
}

Status CreateUserKey(const char* path, KeyHandle* key) noexcept {
    *key = nullptr;
    Fd folder = OpenKeyFolder(path, true);
    if (!folder.valid()) return kAccessDenied;
    *key = ToKey(std::move(folder));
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
    if (::pread(file.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header.magic != kValueMagic || header.nameBytes > kMaxNameUnits * sizeof(Utf16) ||
        ::fstat(file.get(), &info) != 0 ||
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
    static std::atomic<unsigned> counter{0};
    char temporary[64];
    snprintf(temporary, sizeof temporary, ".new-%d-%d-%u", static_cast<int>(::getpid()), static_cast<int>(::gettid()),
             counter.fetch_add(1));
    const int folder = FolderOf(key);
    Fd file(::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return kAccessDenied;
    ValueHeader header{kValueMagic, type, nameUnits * static_cast<std::uint32_t>(sizeof(Utf16)), size};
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

void CloseKey(KeyHandle key) noexcept { ::close(FolderOf(key)); }

Status ListKeyValues(KeyHandle key, ValueVisitor visit, void* context) noexcept {
    DIR* folder = ::fdopendir(::fcntl(FolderOf(key), F_DUPFD_CLOEXEC, 0));
    if (folder == nullptr) return kAccessDenied;
    ::rewinddir(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;  // ".", "..", and writes in progress
        Fd file(::openat(FolderOf(key), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ValueHeader header{};
        Utf16 name[kMaxNameUnits + 1];
        if (!file.valid() || ::pread(file.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
            header.magic != kValueMagic || header.nameBytes > kMaxNameUnits * sizeof(Utf16) ||
            ::pread(file.get(), name, header.nameBytes, sizeof header) != static_cast<ssize_t>(header.nameBytes)) {
            continue;  // not a value, or one replaced while we looked
        }
        name[header.nameBytes / sizeof(Utf16)] = 0;
        if (!visit(context, name)) break;
    }
    ::closedir(folder);
    return kSuccess;
}

}  // namespace varno::platform
