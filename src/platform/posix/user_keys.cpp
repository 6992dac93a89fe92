// The current user's keys as folders: the registry API of the posix key
// store. The hive's SOFTWARE root is the user's configuration folder, each
// key below it a folder (mode 0700), each value a file (mode 0600) placed
// as value_place.h says, in the format of value_file.h.
//
// Every system call goes through posix::systemCalls. Files are opened so
// that nothing blocks (a FIFO put where a value belongs) and only regular
// files count; anything else is no value.
//
// Recording a holder is on the path of every Lock, so a value's file that
// was written is kept open and written again through its descriptor, once
// it is known to be still the file its name leads to (kept_values.h).
//
// Divisions: statuses; key folders and the table of keys; around fork (the
// one handler of the store's process-local locks); the registry API.
#include "platform/posix/user_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/fnv.h"
#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/fork_steps.h"
#include "platform/posix/identity.h"
#include "platform/posix/kept_values.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/value_file.h"
#include "platform/posix/value_place.h"

namespace varno::platform {

// A key: its folder's descriptor, owned or borrowed from the folder cache.
// Keys live in a fixed table; borrowed ones are shared and never given back,
// as the cache never closes its descriptors.
struct UserKey {
    std::atomic<bool> taken{false};
    int fd = -1;
    bool owned = false;
    dev_t device = 0;  // the folder's identity
    ino_t inode = 0;
};

using posix::CopyHeader;
using posix::FolderLook;
using posix::FolderOf;
using posix::kAccessDenied;
using posix::kValueMagic;
using posix::systemCalls;

namespace {

using File = posix::Fd;
using posix::Found;
using posix::OpenAt;
using posix::Record;
using posix::ValueFile;
using posix::ValuePlace;

// --- Statuses -------------------------------------------------------------------

// The other statuses, by the registry's numbers.
constexpr Status kInvalidData = 13;
constexpr Status kTooManyOpenFiles = 4;
constexpr Status kDiskFull = 112;
constexpr Status kNoSystemResources = 1450;

Status StatusOf(int error) noexcept {
    switch (error) {
        case ENOENT:
            return kNotFound;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        case ENOSPC:
        case EDQUOT:
            return kDiskFull;
        default:
            return kAccessDenied;
    }
}

// --- Key folders and the table of keys ------------------------------------------

constexpr char kRoot[] = "SOFTWARE\\";

// Where the keys below SOFTWARE live: the configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config), and below it, for a namespace set
// by VARNO_NAMESPACE, a folder of that namespace's own. The store belongs
// to its namespace, since a record is removed only while its lock is held
// there: no tool in one namespace may remove the record of a lock held in
// another. The default namespace's folders (in /run/lock or /tmp) keep the
// plain keys, named in VARNO_NAMESPACE or not.
// A path put together in a fixed buffer (by hand, as this is on the path of
// every Lock); fits turns false, for good, once a part would not fit.
struct PathText {
    char text[4096];
    std::size_t length = 0;
    bool fits = true;

    void Add(const char* part, std::size_t partLength) noexcept {
        if (!fits || partLength >= sizeof text - length) {
            fits = false;
            return;
        }
        std::memcpy(text + length, part, partLength);
        length += partLength;
        text[length] = 0;
    }
    void Add(const char* part) noexcept { Add(part, std::strlen(part)); }
};

// The decimal digits of value, in digits; their number.
std::size_t Decimal(unsigned value, char (&digits)[16]) noexcept {
    char reversed[16];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
    return count;
}

bool IsDefaultNamespace(const char* path, std::size_t length) noexcept {
    char uid[16];
    const std::size_t uidLength = Decimal(static_cast<unsigned>(posix::EffectiveUid()), uid);
    for (const char* parent : {"/run/lock/varno-", "/tmp/varno-"}) {
        const std::size_t parentLength = std::strlen(parent);
        if (length == parentLength + uidLength && std::memcmp(path, parent, parentLength) == 0 &&
            std::memcmp(path + parentLength, uid, uidLength) == 0) {
            return true;
        }
    }
    return false;
}

// The folder the keys below SOFTWARE are in, "/"-separated from path on:
// the configuration folder, and below it the namespace's own folder when
// VARNO_NAMESPACE names one that is not the user's default.
bool KeysFolder(const char* path, PathText& whole, std::size_t& configLength) noexcept {
    const char* config = ::getenv("XDG_CONFIG_HOME");
    const char* user = nullptr;
    if (config != nullptr && config[0] == '/') {
        whole.Add(config);
    } else if (user = ::getenv("HOME"); user != nullptr && user[0] == '/') {
        whole.Add(user);
        whole.Add("/.config");
    } else {
        return false;
    }
    configLength = whole.length;
    whole.Add("/");
    const char* chosen = ::getenv(posix::kNamespaceVariable);
    if (chosen != nullptr && chosen[0] != 0) {
        if (chosen[0] != '/') return false;  // refused as a namespace, so no store either
        std::size_t length = std::strlen(chosen);
        while (length > 1 && chosen[length - 1] == '/') --length;
        if (!IsDefaultNamespace(chosen, length)) {
            std::uint64_t hash = Fnv(kFnvBasis, chosen, length);
            char hex[17];
            for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = "0123456789abcdef"[hash & 15];
            hex[16] = '\\';
            whole.Add(posix::kNamespaceKeys);
            whole.Add(hex, sizeof hex);
        }
    }
    whole.Add(path);
    return whole.fits;
}

posix::FolderCache keyFolders;

// Walks the key's folders below the configuration folder, without following
// a symbolic link; invalid when a part is missing (and create is false) or
// is not a folder of the user's own. A folder walked once is found again
// through the cache by its whole path.
posix::Folder OpenKeyFolder(const char* path, bool create, FolderLook& look) noexcept {
    look.valid = false;
    errno = EACCES;
    // Parts of a key's path are separated by backslashes alone.
    if (strncasecmp(path, kRoot, sizeof kRoot - 1) != 0 || std::strchr(path, '/') != nullptr) return {};
    PathText whole;
    std::size_t configLength = 0;
    if (!KeysFolder(path + sizeof kRoot - 1, whole, configLength)) return {};
    for (char* c = whole.text + configLength; *c != 0; ++c) {
        if (*c == '\\') *c = '/';
    }
    const timespec lookedAt = posix::WallClock();
    struct stat seen {};
    posix::Folder found = keyFolders.Find(whole.text, &seen);
    if (found.valid()) {
        look.valid = true;
        look.changed = seen.st_ctim;
        look.settled = posix::ChangeShowsLater(seen.st_ctim, lookedAt);
        return found;
    }

    whole.text[configLength] = 0;
    if (create && systemCalls.mkdirat(AT_FDCWD, whole.text, 0700) != 0 && errno != EEXIST) return {};
    File folder(OpenAt(AT_FDCWD, whole.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    whole.text[configLength] = '/';
    const char* part = whole.text + configLength + 1;
    while (folder.valid() && *part != 0) {
        const char* end = std::strchr(part, '/');
        const std::size_t partLength = end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        char name[posix::kFileNameBytes];
        if (partLength == 0 || partLength >= sizeof name || part[0] == '.') {
            errno = EACCES;
            return {};
        }
        std::memcpy(name, part, partLength);
        name[partLength] = 0;
        folder = posix::OpenPrivateFolder(folder.get(), name, create);
        part += partLength + (end != nullptr ? 1 : 0);
    }
    if (!folder.valid()) return {};
    found.owned = posix::Fd(folder.release());
    keyFolders.Keep(whole.text, found);
    return found;
}

constinit UserKey keyTable[64];
LocalMutex keyTableGuard;

// A key for folder, which it takes over when folder owns its descriptor;
// null when the table is full.
KeyHandle ToKey(posix::Folder& folder) noexcept {
    const bool owned = folder.owned.valid();
    std::lock_guard hold(keyTableGuard);
    for (UserKey& key : keyTable) {
        if (!owned && key.taken.load(std::memory_order_relaxed) && !key.owned && key.fd == folder.fd) return &key;
    }
    for (UserKey& key : keyTable) {
        if (!key.taken.load(std::memory_order_relaxed)) {
            key.fd = folder.fd;
            key.owned = owned;
            key.device = folder.device;
            key.inode = folder.inode;
            key.taken.store(true, std::memory_order_relaxed);
            folder.owned.release();
            return &key;
        }
    }
    return nullptr;
}

std::uint32_t NameUnits(const Utf16* name) noexcept {
    std::uint32_t length = 0;
    while (name[length] != 0) ++length;
    return length;
}

posix::KeyFolder FolderOfKey(const UserKey* key) noexcept { return {key->fd, key->device, key->inode}; }

Status Replaced(int folder, const char* fileName, Record& record) noexcept {
    const int error = posix::Replace(folder, fileName, record);
    return error == 0 ? kSuccess : StatusOf(error);
}

// The look of the key most recently opened by this thread, for the call
// that follows the open; any other use of a key forgets it.
struct KeyLook {
    const UserKey* key = nullptr;
    FolderLook look;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local KeyLook lastLook;

FolderLook TakeLook(const UserKey* key) noexcept {
    FolderLook look;
    if (lastLook.key == key) look = lastLook.look;
    lastLook.key = nullptr;
    return look;
}

}  // namespace

namespace posix {

// --- Around fork ------------------------------------------------------------------
//
// The store's process-local locks, in the order its calls take them: the
// kept files' table, the table of keys, the folder cache. The one fork hook
// (process.cpp) runs these steps.

void HoldStoreForFork() noexcept {
    HoldKeptForFork();
    keyTableGuard.lock();
    keyFolders.HoldForFork();
}

void ReleaseStoreInParent() noexcept {
    keyFolders.ReleaseAfterFork();
    keyTableGuard.unlock();
    ReleaseKeptAfterFork();
}

void StartStoreCleanInChild() noexcept {
    ForgetIdentityInChild();
    keyFolders.ReleaseAfterFork();
    keyTableGuard.unlock();
    ForgetKeptInChild();
}

}  // namespace posix

// --- The registry API -------------------------------------------------------------

namespace posix {

int FolderOf(KeyHandle key) noexcept { return key->fd; }

}  // namespace posix

Status OpenUserKey(const char* path, KeyAccess /*access*/, KeyHandle* key) noexcept {
    *key = nullptr;
    FolderLook look;
    posix::Folder folder = OpenKeyFolder(path, false, look);
    if (!folder.valid()) return StatusOf(errno);
    *key = ToKey(folder);
    if (*key == nullptr) return kNoSystemResources;
    lastLook = {*key, look};
    return kSuccess;
}

Status CreateUserKey(const char* path, KeyHandle* key) noexcept {
    *key = nullptr;
    FolderLook look;
    posix::Folder folder = OpenKeyFolder(path, true, look);
    if (!folder.valid()) return errno == ENOENT ? kAccessDenied : StatusOf(errno);
    *key = ToKey(folder);
    if (*key == nullptr) return kNoSystemResources;
    lastLook = {*key, look};
    return kSuccess;
}

namespace {

// The value of that name, opened for reading.
Status FindToRead(KeyHandle key, const Utf16* valueName, Found& found) noexcept {
    TakeLook(key);
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!posix::PlaceOf(valueName, units, place)) return kNotFound;
    char fileName[posix::kFileNameBytes];
    if (FindValue(FolderOf(key), place, valueName, units, O_RDONLY, found, fileName) != 0) return StatusOf(errno);
    return kSuccess;
}

}  // namespace

Status QueryKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t* type, void* data,
                     std::uint32_t* size) noexcept {
    Found found;
    if (const Status status = FindToRead(key, valueName, found); status != kSuccess) return status;
    if (!found.whole) return kInvalidData;
    if (type != nullptr) *type = found.header.type;
    const std::uint32_t room = *size;
    *size = found.header.dataBytes;
    if (found.header.dataBytes > room) return kMoreData;
    const off_t at = found.offset + static_cast<off_t>(sizeof(CopyHeader) + found.header.nameBytes);
    if (!found.reader.Bytes(at, data, found.header.dataBytes)) return kInvalidData;
    return kSuccess;
}

Status SetKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t type, const void* data,
                   std::uint32_t size) noexcept {
    const FolderLook look = TakeLook(key);
    const std::uint32_t units = NameUnits(valueName);
    Record record{
        {kValueMagic, 0, type, units * static_cast<std::uint32_t>(sizeof(Utf16)), size, 0, 0}, valueName, data};
    // A value this process wrote or found under this very name is found
    // again by it: its file's name is not worked out every time.
    if (units > 0 && units <= posix::kMaxNameUnits) {
        if (const std::optional<int> error = posix::WriteKeptByName(FolderOfKey(key), record, look)) {
            return *error == 0 ? kSuccess : StatusOf(*error);
        }
    }
    ValuePlace place;
    if (!posix::PlaceOf(valueName, units, place)) return kAccessDenied;
    const int folder = FolderOf(key);
    if (!place.hashed) {
        if (const std::optional<int> error = posix::WriteKept(FolderOfKey(key), place.fileName, record, look)) {
            return *error == 0 ? kSuccess : StatusOf(*error);
        }
    }
    Found found;
    char fileName[posix::kFileNameBytes];
    if (FindValue(folder, place, valueName, units, O_RDWR, found, fileName) != 0) {
        // Missing, or a file of the user's that is not to be written in
        // place: a new one takes its place.
        const bool replaceable = errno == ENOENT || (errno == EACCES && !place.hashed);
        if (!replaceable || fileName[0] == 0) return StatusOf(errno == ENOENT ? ENOSPC : errno);
        return Replaced(folder, fileName, record);
    }
    ValueFile& reader = found.reader;
    if (!found.whole || record.bytes() > static_cast<std::uint64_t>(reader.span())) {
        return Replaced(folder, fileName, record);
    }
    if (!HoldsAlready(reader, found.header, found.offset, record)) {
        // Into the other copy: the newest stays whole until this one is.
        record.Seal(found.header.sequence + 1);
        if (!record.Write(found.file.get(), found.offset == 0 ? reader.span() : 0)) return StatusOf(errno);
    }
    if (!place.hashed) posix::KeepOpen(FolderOfKey(key), fileName, found.file, found.opened, look);
    return kSuccess;
}

Status KeyValueChangedAt(KeyHandle key, const Utf16* valueName, std::int64_t* unixSeconds) noexcept {
    Found found;
    if (const Status status = FindToRead(key, valueName, found); status != kSuccess) return status;
    // A write in place changes the file's content, and so its time.
    *unixSeconds = static_cast<std::int64_t>(found.opened.st_mtim.tv_sec);
    return kSuccess;
}

Status DeleteKeyValue(KeyHandle key, const Utf16* valueName) noexcept {
    TakeLook(key);
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!posix::PlaceOf(valueName, units, place)) return kNotFound;
    const int folder = FolderOf(key);
    char fileName[posix::kFileNameBytes];
    if (place.hashed) {
        Found found;
        if (FindValue(folder, place, valueName, units, O_RDONLY, found, fileName) != 0) return StatusOf(errno);
    } else {
        std::memcpy(fileName, place.fileName, sizeof fileName);
        const posix::KeyFolder folderOfKey = FolderOfKey(key);
        posix::DropKept(&folderOfKey, fileName);
    }
    if (systemCalls.unlinkat(folder, fileName, 0) == 0) return kSuccess;
    // A folder in a value's place is no value.
    return errno == EISDIR || errno == EPERM ? kNotFound : StatusOf(errno);
}

void CloseKey(KeyHandle key) noexcept {
    if (key == nullptr) return;
    TakeLook(key);
    if (!key->owned) return;  // the cache's, shared by every key of that folder
    systemCalls.close(key->fd);
    key->fd = -1;
    key->owned = false;
    key->taken.store(false, std::memory_order_release);
}

// Folders are found again by path on every open; value files kept open are
// closed, so that the next write opens its name afresh.
void ForgetUserKeys() noexcept { posix::DropKept(nullptr, nullptr); }

}  // namespace varno::platform
