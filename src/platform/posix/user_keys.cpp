// The current user's keys as folders: the hive's SOFTWARE root is the user's
// configuration folder, each key below it a folder (mode 0700), each value a
// file (mode 0600) named by the value's name upper-cased and encoded, so
// names compare without regard to case, as the registry's do. A name whose
// encoding is too long for a file name gets a short one made of a hash of
// that encoding; the name kept inside the file tells colliding ones apart.
// The file's layout, two copies written in turn, is in user_keys.h.
//
// Every system call goes through posix::systemCalls. Files are opened so
// that nothing blocks (a FIFO put where a value belongs) and only regular
// files count; anything else is no value.
#include "platform/posix/user_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {

// A key: its folder's descriptor, owned or borrowed from the folder cache.
// Keys live in a fixed table; borrowed ones are shared and never given back,
// as the cache never closes its descriptors.
struct UserKey {
    std::atomic<bool> taken{false};
    int fd = -1;
    bool owned = false;
};

using posix::CopyHeader;
using posix::FolderOf;
using posix::kMaxNameUnits;
using posix::kValueMagic;
using posix::systemCalls;

namespace {

using posix::OpenAt;
using File = posix::Fd;

// The other statuses, by the registry's numbers.
constexpr Status kAccessDenied = 5;
constexpr Status kInvalidData = 13;
constexpr Status kTooManyOpenFiles = 4;
constexpr Status kDiskFull = 112;
constexpr Status kMoreData = 234;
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
    errno = EACCES;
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

    if (create && systemCalls.mkdirat(AT_FDCWD, home, 0700) != 0 && errno != EEXIST) return {};
    File folder(OpenAt(AT_FDCWD, home, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* part = path + sizeof kRoot - 1;
    while (folder.valid() && *part != 0) {
        const char* end = std::strchr(part, '\\');
        const std::size_t partLength = end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        char name[posix::kFileNameBytes];
        if (partLength == 0 || partLength >= sizeof name || part[0] == '.' ||
            std::memchr(part, '/', partLength) != nullptr) {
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
    keyFolders.Keep(whole, found);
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

// --- File names ----------------------------------------------------------

constexpr int kProbes = 8;  // files tried for names that share a hash

// Long names are upper-cased and encoded a piece at a time: pieces short
// enough that their encoding always fits a file name, never splitting a
// surrogate pair.
constexpr std::size_t kPiece = 48;  // at most 5 bytes a unit

std::size_t PieceEnd(const Utf16* name, std::size_t from, std::size_t length) noexcept {
    std::size_t to = from + kPiece < length ? from + kPiece : length;
    if (to < length && name[to - 1] >= 0xD800 && name[to - 1] <= 0xDBFF) --to;
    return to;
}

bool EncodePiece(const Utf16* units, std::size_t count, char (&encoded)[posix::kFileNameBytes]) noexcept {
    Utf16 piece[kPiece + 1];
    for (std::size_t i = 0; i < count; ++i) {
        if (units[i] == 0) return false;
        piece[i] = units[i];
    }
    piece[count] = 0;
    return posix::EncodeFileName(piece, posix::Case::Fold, encoded);
}

// Where a value lives: its encoded name, or for a name too long for that,
// kProbes candidates sharing one hash.
struct ValuePlace {
    bool hashed = false;
    char fileName[posix::kFileNameBytes]{};
    std::uint64_t hash = 0;

    void Candidate(int probe, char (&out)[posix::kFileNameBytes]) const noexcept {
        snprintf(out, sizeof out, "%%~%016llx-%d", static_cast<unsigned long long>(hash), probe);
    }
};

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t Fnv(std::uint64_t hash, const void* bytes, std::size_t length) noexcept {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kFnvPrime;
    return hash;
}

bool PlaceOf(const Utf16* valueName, std::size_t units, ValuePlace& place) noexcept {
    if (units == 0 || units > kMaxNameUnits) return false;
    if (posix::EncodeFileName(valueName, posix::Case::Fold, place.fileName)) return true;
    place.hashed = true;
    place.hash = kFnvBasis;
    for (std::size_t from = 0; from < units;) {
        const std::size_t to = PieceEnd(valueName, from, units);
        char piece[posix::kFileNameBytes];
        if (!EncodePiece(valueName + from, to - from, piece)) return false;
        place.hash = Fnv(place.hash, piece, std::strlen(piece));
        from = to;
    }
    return true;
}

// --- Reading a value's file ----------------------------------------------

// Opens name in folder without blocking and without following a link; -1
// with errno ENOENT when it is missing or not a regular file.
int OpenRegular(int folder, const char* name, int flags, off_t* size) noexcept {
    const int fd = OpenAt(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link, a FIFO without a reader or a socket: no value.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) errno = ENOENT;
        return -1;
    }
    struct stat info {};
    if (systemCalls.fstat(fd, &info) != 0) {
        const int error = errno;
        systemCalls.close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        systemCalls.close(fd);
        errno = ENOENT;
        return -1;
    }
    *size = info.st_size;
    return fd;
}

// A value's file as read: its first bytes at hand, the rest read on demand.
class ValueFile {
public:
    void Open(int fd, off_t size) noexcept {
        fd_ = fd;
        size_ = size;
        headBytes_ = 0;
    }

    // Reads the newest whole copy's header; false when there is none, which
    // a write in progress can make so for a moment, hence the second look.
    bool Newest(CopyHeader& header, off_t& offset) noexcept {
        if (size_ % 2 != 0 || size_ / 2 < static_cast<off_t>(sizeof(CopyHeader))) return false;
        const off_t span = size_ / 2;
        for (int look = 0; look < 3; ++look) {
            const std::size_t want =
                size_ < static_cast<off_t>(sizeof head_) ? static_cast<std::size_t>(size_) : sizeof head_;
            const ssize_t got = systemCalls.pread(fd_, head_, want, 0);
            if (got != static_cast<ssize_t>(want)) return false;
            headBytes_ = want;
            CopyHeader copies[2];
            bool usable[2];
            for (int i = 0; i < 2; ++i)
                usable[i] = Bytes(i * span, &copies[i], sizeof copies[i]) && Fits(copies[i], span);
            int order[2] = {0, 1};
            if (usable[0] && usable[1] && static_cast<std::int32_t>(copies[1].sequence - copies[0].sequence) > 0) {
                order[0] = 1;
                order[1] = 0;
            }
            for (const int i : order) {
                if (usable[i] && Whole(i * span, copies[i])) {
                    header = copies[i];
                    offset = i * span;
                    return true;
                }
            }
            if (!usable[0] && !usable[1]) return false;
        }
        return false;
    }

    // length bytes from offset, from the bytes at hand when they hold them.
    bool Bytes(off_t offset, void* out, std::size_t length) noexcept {
        if (offset + static_cast<off_t>(length) <= static_cast<off_t>(headBytes_)) {
            std::memcpy(out, head_ + offset, length);
            return true;
        }
        return systemCalls.pread(fd_, out, length, offset) == static_cast<ssize_t>(length);
    }

    off_t span() const noexcept { return size_ / 2; }

private:
    static bool Fits(const CopyHeader& header, off_t span) noexcept {
        return header.magic == kValueMagic && header.nameBytes % sizeof(Utf16) == 0 &&
               header.nameBytes <= kMaxNameUnits * sizeof(Utf16) &&
               sizeof header + std::uint64_t{header.nameBytes} + header.dataBytes <= static_cast<std::uint64_t>(span);
    }

    bool Whole(off_t offset, const CopyHeader& header) noexcept {
        CopyHeader zeroed = header;
        zeroed.checksum = 0;
        std::uint64_t hash = Fnv(kFnvBasis, &zeroed, sizeof zeroed);
        std::uint64_t left = std::uint64_t{header.nameBytes} + header.dataBytes;
        off_t at = offset + static_cast<off_t>(sizeof header);
        unsigned char piece[4096];
        while (left > 0) {
            const std::size_t now = left < sizeof piece ? static_cast<std::size_t>(left) : sizeof piece;
            if (!Bytes(at, piece, now)) return false;
            hash = Fnv(hash, piece, now);
            at += static_cast<off_t>(now);
            left -= now;
        }
        return hash == header.checksum;
    }

    int fd_ = -1;
    off_t size_ = 0;
    unsigned char head_[4096];
    std::size_t headBytes_ = 0;
};

// The value's file opened, with its newest whole copy.
struct Found {
    File file;
    off_t size = 0;
    ValueFile reader;
    bool whole = false;  // the file holds a whole copy
    CopyHeader header{};
    off_t offset = 0;
};

// The stored name of a copy is valueName, once upper-cased. Compared a
// piece at a time, cut where valueName's pieces are cut: a stored name
// that differs in where its surrogate pairs are differs in a piece.
bool HoldsName(ValueFile& reader, const CopyHeader& header, off_t offset, const Utf16* valueName,
               std::size_t units) noexcept {
    if (header.nameBytes != units * sizeof(Utf16)) return false;
    for (std::size_t from = 0; from < units;) {
        const std::size_t to = PieceEnd(valueName, from, units);
        Utf16 stored[kPiece];
        const off_t at = offset + static_cast<off_t>(sizeof header + from * sizeof(Utf16));
        char left[posix::kFileNameBytes];
        char right[posix::kFileNameBytes];
        if (!reader.Bytes(at, stored, (to - from) * sizeof(Utf16)) || !EncodePiece(stored, to - from, left) ||
            !EncodePiece(valueName + from, to - from, right) || std::strcmp(left, right) != 0) {
            return false;
        }
        from = to;
    }
    return true;
}

// Opens the value's file: for a hashed name the candidate holding that name,
// else (when freeName is asked for) the first candidate free for it. errno
// ENOENT when the value is missing.
int FindValue(int folder, const ValuePlace& place, const Utf16* valueName, std::size_t units, int flags, Found& found,
              char (&fileName)[posix::kFileNameBytes]) noexcept {
    if (!place.hashed) {
        std::memcpy(fileName, place.fileName, sizeof fileName);
        found.file.reset(OpenRegular(folder, fileName, flags, &found.size));
        if (!found.file.valid()) return -1;
        found.reader.Open(found.file.get(), found.size);
        found.whole = found.reader.Newest(found.header, found.offset);
        return 0;
    }
    char freeName[posix::kFileNameBytes] = {};
    for (int probe = 0; probe < kProbes; ++probe) {
        char candidate[posix::kFileNameBytes];
        place.Candidate(probe, candidate);
        off_t size = 0;
        File file(OpenRegular(folder, candidate, flags, &size));
        if (!file.valid()) {
            if (errno != ENOENT) return -1;
            if (freeName[0] == 0) std::memcpy(freeName, candidate, sizeof candidate);
            continue;
        }
        found.reader.Open(file.get(), size);
        CopyHeader header{};
        off_t offset = 0;
        if (!found.reader.Newest(header, offset)) {
            if (freeName[0] == 0) std::memcpy(freeName, candidate, sizeof candidate);
            continue;
        }
        if (HoldsName(found.reader, header, offset, valueName, units)) {
            std::memcpy(fileName, candidate, sizeof candidate);
            found.file = std::move(file);
            found.size = size;
            found.whole = true;
            found.header = header;
            found.offset = offset;
            return 0;
        }
    }
    std::memcpy(fileName, freeName, sizeof fileName);
    errno = ENOENT;
    return -1;
}

// --- Writing -----------------------------------------------------------

struct Record {
    CopyHeader header;
    const Utf16* name;
    const void* data;

    std::uint64_t bytes() const noexcept { return sizeof header + std::uint64_t{header.nameBytes} + header.dataBytes; }

    bool Write(int fd, off_t offset) const noexcept {
        iovec parts[] = {{const_cast<CopyHeader*>(&header), sizeof header},
                         {const_cast<Utf16*>(name), header.nameBytes},
                         {const_cast<void*>(data), header.dataBytes}};
        ssize_t written;
        do {
            written = systemCalls.pwritev(fd, parts, 3, offset);
        } while (written < 0 && errno == EINTR);
        if (written == static_cast<ssize_t>(bytes())) return true;
        if (written >= 0) errno = ENOSPC;  // a short write: the disk filled up under it
        return false;
    }

    void Seal(std::uint32_t sequence) noexcept {
        header.sequence = sequence;
        header.checksum = 0;
        std::uint64_t hash = Fnv(kFnvBasis, &header, sizeof header);
        hash = Fnv(hash, name, header.nameBytes);
        header.checksum = Fnv(hash, data, header.dataBytes);
    }
};

// Whether the copy holds exactly the record: then a write would change
// nothing and is skipped.
bool HoldsAlready(ValueFile& reader, const CopyHeader& stored, off_t offset, const Record& record) noexcept {
    if (stored.type != record.header.type || stored.nameBytes != record.header.nameBytes ||
        stored.dataBytes != record.header.dataBytes) {
        return false;
    }
    unsigned char piece[1024];
    const auto same = [&](off_t at, const void* expected, std::uint32_t length) {
        const auto* bytes = static_cast<const unsigned char*>(expected);
        for (std::uint32_t done = 0; done < length;) {
            const std::uint32_t now = length - done < sizeof piece ? length - done : sizeof piece;
            if (!reader.Bytes(at + done, piece, now) || std::memcmp(piece, bytes + done, now) != 0) return false;
            done += now;
        }
        return true;
    };
    const off_t nameAt = offset + static_cast<off_t>(sizeof stored);
    return same(nameAt, record.name, stored.nameBytes) &&
           same(nameAt + stored.nameBytes, record.data, stored.dataBytes);
}

// A whole new file holding the record, put in place of fileName.
Status Replace(int folder, const char* fileName, Record& record) noexcept {
    constexpr std::uint64_t kRound = 512;
    const std::uint64_t span = (record.bytes() + kRound - 1) / kRound * kRound;
    char temporary[64];
    File file = posix::CreateTemporary(folder, O_RDWR, temporary);
    if (!file.valid()) return StatusOf(errno);
    record.Seal(1);
    bool done = record.Write(file.get(), 0) && systemCalls.ftruncate(file.get(), static_cast<off_t>(2 * span)) == 0;
    int error = errno;
    file.reset();
    if (done && systemCalls.renameat(folder, temporary, folder, fileName) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        systemCalls.unlinkat(folder, temporary, 0);
        return StatusOf(error == ENOENT ? EIO : error);
    }
    return kSuccess;
}

}  // namespace

namespace posix {

int FolderOf(KeyHandle key) noexcept { return key->fd; }

long ReadValueName(int folder, const char* fileName, Utf16* name, std::size_t capacity) noexcept {
    off_t size = 0;
    File file(OpenRegular(folder, fileName, O_RDONLY, &size));
    if (!file.valid()) return -1;
    ValueFile reader;
    reader.Open(file.get(), size);
    CopyHeader header{};
    off_t offset = 0;
    if (!reader.Newest(header, offset)) return -1;
    const std::size_t units = header.nameBytes / sizeof(Utf16);
    if (units > capacity || !reader.Bytes(offset + static_cast<off_t>(sizeof header), name, header.nameBytes)) {
        return -1;
    }
    name[units] = 0;
    return static_cast<long>(units);
}

}  // namespace posix

Status OpenUserKey(const char* path, KeyAccess /*access*/, KeyHandle* key) noexcept {
    *key = nullptr;
    posix::Folder folder = OpenKeyFolder(path, false);
    if (!folder.valid()) return StatusOf(errno);
    *key = ToKey(folder);
    return *key != nullptr ? kSuccess : kNoSystemResources;
}

Status CreateUserKey(const char* path, KeyHandle* key) noexcept {
    *key = nullptr;
    posix::Folder folder = OpenKeyFolder(path, true);
    if (!folder.valid()) return errno == ENOENT ? kAccessDenied : StatusOf(errno);
    *key = ToKey(folder);
    return *key != nullptr ? kSuccess : kNoSystemResources;
}

Status QueryKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t* type, void* data,
                     std::uint32_t* size) noexcept {
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!PlaceOf(valueName, units, place)) return kNotFound;
    Found found;
    char fileName[posix::kFileNameBytes];
    if (FindValue(FolderOf(key), place, valueName, units, O_RDONLY, found, fileName) != 0) return StatusOf(errno);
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
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!PlaceOf(valueName, units, place)) return kAccessDenied;
    const int folder = FolderOf(key);
    Record record{
        {kValueMagic, 0, type, units * static_cast<std::uint32_t>(sizeof(Utf16)), size, 0, 0}, valueName, data};
    Found found;
    char fileName[posix::kFileNameBytes];
    if (FindValue(folder, place, valueName, units, O_RDWR, found, fileName) != 0) {
        // Missing, or a file of the user's that is not to be written in
        // place: a new one takes its place.
        const bool replaceable = errno == ENOENT || (errno == EACCES && !place.hashed);
        if (!replaceable || fileName[0] == 0) return StatusOf(errno == ENOENT ? ENOSPC : errno);
        return Replace(folder, fileName, record);
    }
    ValueFile& reader = found.reader;
    if (!found.whole || record.bytes() > static_cast<std::uint64_t>(reader.span())) {
        return Replace(folder, fileName, record);
    }
    if (HoldsAlready(reader, found.header, found.offset, record)) return kSuccess;
    // Into the other copy: the newest stays whole until this one is.
    record.Seal(found.header.sequence + 1);
    return record.Write(found.file.get(), found.offset == 0 ? reader.span() : 0) ? kSuccess : StatusOf(errno);
}

Status DeleteKeyValue(KeyHandle key, const Utf16* valueName) noexcept {
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!PlaceOf(valueName, units, place)) return kNotFound;
    const int folder = FolderOf(key);
    char fileName[posix::kFileNameBytes];
    if (place.hashed) {
        Found found;
        if (FindValue(folder, place, valueName, units, O_RDONLY, found, fileName) != 0) return StatusOf(errno);
    } else {
        std::memcpy(fileName, place.fileName, sizeof fileName);
    }
    if (systemCalls.unlinkat(folder, fileName, 0) == 0) return kSuccess;
    // A folder in a value's place is no value.
    return errno == EISDIR || errno == EPERM ? kNotFound : StatusOf(errno);
}

void CloseKey(KeyHandle key) noexcept {
    if (key == nullptr) return;
    if (!key->owned) return;  // the cache's, shared by every key of that folder
    systemCalls.close(key->fd);
    key->fd = -1;
    key->owned = false;
    key->taken.store(false, std::memory_order_release);
}

void ForgetUserKeys() noexcept {}  // folders are found again by path on every open

}  // namespace varno::platform
