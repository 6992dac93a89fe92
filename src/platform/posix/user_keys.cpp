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
//
// Recording a holder is on the path of every Lock, so a value's file that
// was written is kept open (a few of them, in a fixed table) and written
// again through its descriptor, once it is known to be still the file its
// name leads to: see "Value files kept open" below.
#include "platform/posix/user_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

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
    dev_t device = 0;  // the folder's identity
    ino_t inode = 0;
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

// What the path of a key's folder showed when it was found again through
// the cache: its change time, and whether that change was long enough
// before the look that any later change to the folder's entries would show
// as another change time (see posix::ChangeShowsLater).
struct FolderLook {
    bool valid = false;
    timespec changed{};
    bool settled = false;
};

// Walks the key's folders below the configuration folder, without following
// a symbolic link; invalid when a part is missing (and create is false) or
// is not a folder of the user's own. A folder walked once is found again
// through the cache by its whole path.
posix::Folder OpenKeyFolder(const char* path, bool create, FolderLook& look) noexcept {
    look.valid = false;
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
    const timespec lookedAt = posix::WallClock();
    struct stat seen {};
    posix::Folder found = keyFolders.Find(whole, &seen);
    if (found.valid()) {
        look.valid = true;
        look.changed = seen.st_ctim;
        look.settled = posix::ChangeShowsLater(seen.st_ctim, lookedAt);
        return found;
    }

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
int OpenRegular(int folder, const char* name, int flags, struct stat* opened) noexcept {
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
    *opened = info;
    return fd;
}

// A value's file as read: its first bytes at hand, the rest read on demand.
class ValueFile {
public:
    // exactSize: the file must still be size bytes long (checked within the
    // first read, for files shorter than the bytes kept at hand).
    void Open(int fd, off_t size, bool exactSize = false) noexcept {
        fd_ = fd;
        size_ = size;
        headBytes_ = 0;
        exactSize_ = exactSize;
    }

    static constexpr off_t kHeadBytes = 4096;

    // Reads the newest whole copy's header; false when there is none, which
    // a write in progress can make so for a moment, hence the second look.
    bool Newest(CopyHeader& header, off_t& offset) noexcept {
        if (size_ % 2 != 0 || size_ / 2 < static_cast<off_t>(sizeof(CopyHeader))) return false;
        const off_t span = size_ / 2;
        for (int look = 0; look < 3; ++look) {
            const std::size_t want =
                size_ < static_cast<off_t>(sizeof head_) ? static_cast<std::size_t>(size_) : sizeof head_;
            // One byte more shows a file that has grown.
            const std::size_t ask = exactSize_ && want < sizeof head_ ? want + 1 : want;
            const ssize_t got = systemCalls.pread(fd_, head_, ask, 0);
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
    unsigned char head_[kHeadBytes];
    std::size_t headBytes_ = 0;
    bool exactSize_ = false;
};

// The value's file opened, with its newest whole copy.
struct Found {
    File file;
    struct stat opened {};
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
        found.file.reset(OpenRegular(folder, fileName, flags, &found.opened));
        if (!found.file.valid()) return -1;
        found.reader.Open(found.file.get(), found.opened.st_size);
        found.whole = found.reader.Newest(found.header, found.offset);
        return 0;
    }
    char freeName[posix::kFileNameBytes] = {};
    for (int probe = 0; probe < kProbes; ++probe) {
        char candidate[posix::kFileNameBytes];
        place.Candidate(probe, candidate);
        struct stat opened {};
        File file(OpenRegular(folder, candidate, flags, &opened));
        if (!file.valid()) {
            if (errno != ENOENT) return -1;
            if (freeName[0] == 0) std::memcpy(freeName, candidate, sizeof candidate);
            continue;
        }
        found.reader.Open(file.get(), opened.st_size);
        CopyHeader header{};
        off_t offset = 0;
        if (!found.reader.Newest(header, offset)) {
            if (freeName[0] == 0) std::memcpy(freeName, candidate, sizeof candidate);
            continue;
        }
        if (HoldsName(found.reader, header, offset, valueName, units)) {
            std::memcpy(fileName, candidate, sizeof candidate);
            found.file = std::move(file);
            found.opened = opened;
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

// --- Value files kept open ---------------------------------------------------
//
// A value written once is soon written again (its lock taken again), so
// its file stays open in a small table and is written through that
// descriptor while it is still the file its name leads to. Another process
// or the user may delete it or put another file in its place at any time;
// either changes the folder's entries, so a kept file serves only when
//  - its name still leads to its device and inode (one fstatat), or
//  - the folder's change time, seen by the key's open just before, is the
//    one under which the file was last found at its name, and that change
//    time had settled by then (ChangeShowsLater): no entry of the folder
//    has changed since.
// Its content may have changed (other processes write in place too), so
// the copies are read every time, and the file's size checked with them.
// Anything unexpected closes the kept file and takes the long way, which
// opens the name afresh. Only values whose name is their file's are kept:
// a hashed name's file is found by reading the candidates.
//
// A child of fork closes the descriptors it inherited before any code of
// its own runs, as its program may give their numbers to files of its own.

constexpr int kKeptValues = 16;

struct KeptValue {
    int fd = -1;
    bool busy = false;     // a call is using it, outside the guard
    bool dropped = false;  // its name was removed meanwhile: closed once given back
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    char fileName[posix::kFileNameBytes]{};
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool settled = false;  // found at its name after the folder's change time settled at settledAt
    timespec settledAt{};
    std::uint32_t used = 0;
};

constinit KeptValue keptValues[kKeptValues];
LocalMutex keptGuard;
std::uint32_t keptClock = 0;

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

bool Names(const KeptValue& kept, const UserKey* key, const char* fileName) noexcept {
    return kept.fd >= 0 && kept.folderDevice == key->device && kept.folderInode == key->inode &&
           std::strcmp(kept.fileName, fileName) == 0;
}

// The kept file of fileName in key's folder, for this call alone; null when
// none is free to use.
KeptValue* TakeKept(const UserKey* key, const char* fileName) noexcept {
    std::lock_guard hold(keptGuard);
    for (KeptValue& kept : keptValues) {
        if (!kept.busy && !kept.dropped && Names(kept, key, fileName)) {
            kept.busy = true;
            kept.used = ++keptClock;
            return &kept;
        }
    }
    return nullptr;
}

// Gives the kept file back to the table, or closes it.
void GiveBack(KeptValue* kept, bool keep) noexcept {
    int closing = -1;
    {
        std::lock_guard hold(keptGuard);
        kept->busy = false;
        if (!keep || kept->dropped) {
            closing = kept->fd;
            *kept = KeptValue{};
        }
    }
    if (closing >= 0) systemCalls.close(closing);
}

// Keeps file, opened for writing by name after look, when there is room
// for it; else it is closed with the call.
void KeepOpen(const UserKey* key, const char* fileName, File& file, const struct stat& opened,
              const FolderLook& look) noexcept {
    if (opened.st_size >= ValueFile::kHeadBytes) return;
    int closing = -1;
    {
        std::lock_guard hold(keptGuard);
        KeptValue* slot = nullptr;
        for (KeptValue& kept : keptValues) {
            if (Names(kept, key, fileName)) {
                if (kept.busy) return;  // another thread's; this call's file closes
                slot = &kept;
                break;
            }
            if (kept.busy) continue;
            if (slot == nullptr || (slot->fd >= 0 && (kept.fd < 0 || kept.used < slot->used))) slot = &kept;
        }
        if (slot == nullptr) return;
        closing = slot->fd;
        *slot = KeptValue{};
        slot->fd = file.release();
        slot->folderDevice = key->device;
        slot->folderInode = key->inode;
        std::memcpy(slot->fileName, fileName, sizeof slot->fileName);
        slot->device = opened.st_dev;
        slot->inode = opened.st_ino;
        slot->size = opened.st_size;
        slot->settled = look.valid && look.settled;
        slot->settledAt = look.changed;
        slot->used = ++keptClock;
    }
    if (closing >= 0) systemCalls.close(closing);
}

// Forgets the kept file of fileName (all of them when fileName is null).
void DropKept(const UserKey* key, const char* fileName) noexcept {
    int closing[kKeptValues];
    int count = 0;
    {
        std::lock_guard hold(keptGuard);
        for (KeptValue& kept : keptValues) {
            if (kept.fd < 0 || (fileName != nullptr && !Names(kept, key, fileName))) continue;
            if (kept.busy) {
                kept.dropped = true;
            } else {
                closing[count++] = kept.fd;
                kept = KeptValue{};
            }
        }
    }
    for (int i = 0; i < count; ++i) systemCalls.close(closing[i]);
}

void HoldTablesForFork() noexcept {
    keptGuard.lock();
    keyTableGuard.lock();
    keyFolders.HoldForFork();
}

void ReleaseTablesInParent() noexcept {
    keyFolders.ReleaseAfterFork();
    keyTableGuard.unlock();
    keptGuard.unlock();
}

void ForgetKeptInChild() noexcept {
    for (KeptValue& kept : keptValues) {
        if (kept.fd >= 0) systemCalls.close(kept.fd);
        kept = KeptValue{};
    }
    ReleaseTablesInParent();
}

[[gnu::constructor]] void WatchForks() { pthread_atfork(HoldTablesForFork, ReleaseTablesInParent, ForgetKeptInChild); }

// Writes record through the kept file of fileName: the status, or nothing
// when there is no kept file or it no longer serves.
std::optional<Status> WriteKept(const UserKey* key, const char* fileName, Record& record,
                                const FolderLook& look) noexcept {
    KeptValue* kept = TakeKept(key, fileName);
    if (kept == nullptr) return std::nullopt;
    bool named = look.valid && kept->settled && posix::SameTime(look.changed, kept->settledAt);
    if (!named) {
        struct stat byName {};
        named = systemCalls.fstatat(key->fd, fileName, &byName, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(byName.st_mode) &&
                byName.st_dev == kept->device && byName.st_ino == kept->inode;
        kept->settled = named && look.valid && look.settled;
        kept->settledAt = look.changed;
    }
    ValueFile reader;
    CopyHeader newest{};
    off_t offset = 0;
    if (named) reader.Open(kept->fd, kept->size, true);
    if (!named || !reader.Newest(newest, offset) || record.bytes() > static_cast<std::uint64_t>(reader.span())) {
        GiveBack(kept, false);
        return std::nullopt;
    }
    if (HoldsAlready(reader, newest, offset, record)) {
        GiveBack(kept, true);
        return kSuccess;
    }
    // Into the other copy: the newest stays whole until this one is.
    record.Seal(newest.sequence + 1);
    const bool written = record.Write(kept->fd, offset == 0 ? reader.span() : 0);
    const Status status = written ? kSuccess : StatusOf(errno);
    GiveBack(kept, written);
    return status;
}

}  // namespace

namespace posix {

int FolderOf(KeyHandle key) noexcept { return key->fd; }

long ReadValueName(int folder, const char* fileName, Utf16* name, std::size_t capacity) noexcept {
    struct stat opened {};
    File file(OpenRegular(folder, fileName, O_RDONLY, &opened));
    if (!file.valid()) return -1;
    ValueFile reader;
    reader.Open(file.get(), opened.st_size);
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

Status QueryKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t* type, void* data,
                     std::uint32_t* size) noexcept {
    TakeLook(key);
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
    const FolderLook look = TakeLook(key);
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!PlaceOf(valueName, units, place)) return kAccessDenied;
    const int folder = FolderOf(key);
    Record record{
        {kValueMagic, 0, type, units * static_cast<std::uint32_t>(sizeof(Utf16)), size, 0, 0}, valueName, data};
    if (!place.hashed) {
        if (const std::optional<Status> status = WriteKept(key, place.fileName, record, look)) return *status;
    }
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
    if (!HoldsAlready(reader, found.header, found.offset, record)) {
        // Into the other copy: the newest stays whole until this one is.
        record.Seal(found.header.sequence + 1);
        if (!record.Write(found.file.get(), found.offset == 0 ? reader.span() : 0)) return StatusOf(errno);
    }
    if (!place.hashed) KeepOpen(key, fileName, found.file, found.opened, look);
    return kSuccess;
}

Status KeyValueChangedAt(KeyHandle key, const Utf16* valueName, std::int64_t* unixSeconds) noexcept {
    TakeLook(key);
    const std::uint32_t units = NameUnits(valueName);
    ValuePlace place;
    if (!PlaceOf(valueName, units, place)) return kNotFound;
    Found found;
    char fileName[posix::kFileNameBytes];
    if (FindValue(FolderOf(key), place, valueName, units, O_RDONLY, found, fileName) != 0) return StatusOf(errno);
    // A write in place changes the file's content, and so its time.
    *unixSeconds = static_cast<std::int64_t>(found.opened.st_mtim.tv_sec);
    return kSuccess;
}

Status DeleteKeyValue(KeyHandle key, const Utf16* valueName) noexcept {
    TakeLook(key);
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
        DropKept(key, fileName);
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
void ForgetUserKeys() noexcept { DropKept(nullptr, nullptr); }

}  // namespace varno::platform
