// Divisions: the table; taking and giving back a kept file; keeping one
// open; writing through one; around fork. What a kept file serves for is
// in kept_values.h.
#include "platform/posix/kept_values.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/limits.h"
#include "platform/platform.h"
#include "platform/posix/file_names.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::posix {
namespace {

// --- The table -------------------------------------------------------------------

constexpr int kKeptValues = 16;
// Room for the value of a holder's name under the longest lock name.
constexpr std::size_t kKnownBytes = 1040;
static_assert(kKnownBytes >= kMaxLockNameUnits * sizeof(Utf16) + 512);

struct KeptValue {
    int fd = -1;
    bool busy = false;     // a call is using it, outside the guard
    bool dropped = false;  // its name was removed meanwhile: closed once given back
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    char fileName[kFileNameBytes]{};
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool settled = false;  // found at its name after the folder's change time settled at settledAt
    timespec settledAt{};
    std::uint32_t used = 0;
    // The newest copy as this process last found it whole or wrote it, when
    // it fits: its header, where it is, and its name and data (in
    // knownBytes, by the slot's index).
    bool known = false;
    CopyHeader knownHeader{};
    off_t knownOffset = 0;
};

constinit KeptValue keptValues[kKeptValues];
// Apart from the table, so that these zeros take no room in the library's file.
constinit unsigned char knownBytes[kKeptValues][kKnownBytes]{};

unsigned char* KnownBytes(const KeptValue& kept) noexcept { return knownBytes[&kept - keptValues]; }

// Keeps in kept the record just found whole or written at offset.
void Know(KeptValue& kept, const CopyHeader& header, off_t offset, const void* name, const void* data) noexcept {
    kept.known = std::size_t{header.nameBytes} + header.dataBytes <= kKnownBytes;
    if (!kept.known) return;
    kept.knownHeader = header;
    kept.knownOffset = offset;
    unsigned char* bytes = KnownBytes(kept);
    std::memcpy(bytes, name, header.nameBytes);
    std::memcpy(bytes + header.nameBytes, data, header.dataBytes);
}

LocalMutex keptGuard;
std::uint32_t keptClock = 0;

// --- Taking and giving back a kept file -------------------------------------------

bool Names(const KeptValue& kept, const KeyFolder* key, const char* fileName) noexcept {
    return kept.fd >= 0 && kept.folderDevice == key->device && kept.folderInode == key->inode &&
           std::strcmp(kept.fileName, fileName) == 0;
}

// The kept file of fileName in key's folder, for this call alone; null when
// none is free to use.
KeptValue* TakeKept(const KeyFolder* key, const char* fileName) noexcept {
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

}  // namespace

// --- Keeping one open -----------------------------------------------------------------

void KeepOpen(const KeyFolder& folder, const char* fileName, Fd& file, const struct stat& opened,
              const FolderLook& look) noexcept {
    const KeyFolder* key = &folder;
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

void DropKept(const KeyFolder* key, const char* fileName) noexcept {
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

// --- Writing through one ------------------------------------------------------------

namespace {

// The kept file whose known copy holds the value name of record, exactly
// as given, for this call alone; null when none is free to use.
KeptValue* TakeKeptByName(const KeyFolder* key, const Record& record) noexcept {
    std::lock_guard hold(keptGuard);
    for (KeptValue& kept : keptValues) {
        if (!kept.busy && !kept.dropped && kept.fd >= 0 && kept.known && kept.folderDevice == key->device &&
            kept.folderInode == key->inode && kept.knownHeader.nameBytes == record.header.nameBytes &&
            std::memcmp(KnownBytes(kept), record.name, record.header.nameBytes) == 0) {
            kept.busy = true;
            kept.used = ++keptClock;
            return &kept;
        }
    }
    return nullptr;
}

std::optional<int> WriteThrough(KeptValue* kept, const KeyFolder* key, Record& record, const FolderLook& look) noexcept;

}  // namespace

std::optional<int> WriteKept(const KeyFolder& folder, const char* fileName, Record& record,
                             const FolderLook& look) noexcept {
    KeptValue* kept = TakeKept(&folder, fileName);
    if (kept == nullptr) return std::nullopt;
    return WriteThrough(kept, &folder, record, look);
}

std::optional<int> WriteKeptByName(const KeyFolder& folder, Record& record, const FolderLook& look) noexcept {
    KeptValue* kept = TakeKeptByName(&folder, record);
    if (kept == nullptr) return std::nullopt;
    return WriteThrough(kept, &folder, record, look);
}

namespace {

std::optional<int> WriteThrough(KeptValue* kept, const KeyFolder* key, Record& record,
                                const FolderLook& look) noexcept {
    const char* fileName = kept->fileName;
    bool named = look.valid && kept->settled && SameTime(look.changed, kept->settledAt);
    if (!named) {
        struct stat byName {};
        named = systemCalls.fstatat(key->fd, fileName, &byName, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(byName.st_mode) &&
                byName.st_dev == kept->device && byName.st_ino == kept->inode;
        kept->settled = named && look.valid && look.settled;
        kept->settledAt = look.changed;
    }
    // The copies are read every time: another process may have written in
    // place. When the newest is the very copy this process found whole or
    // wrote last, its checksum is not worked out again.
    ValueFile reader;
    CopyHeader newest{};
    off_t offset = 0;
    bool found = false;
    if (named) {
        reader.Open(kept->fd, kept->size, true);
        if (kept->known && reader.StillNewest(kept->knownHeader, kept->knownOffset, KnownBytes(*kept))) {
            newest = kept->knownHeader;
            offset = kept->knownOffset;
            found = true;
        } else {
            found = reader.Newest(newest, offset);
            kept->known = false;
        }
    }
    if (!found || record.bytes() > static_cast<std::uint64_t>(reader.span())) {
        GiveBack(kept, false);
        return std::nullopt;
    }
    if (HoldsAlready(reader, newest, offset, record)) {
        Know(*kept, newest, offset, record.name, record.data);
        GiveBack(kept, true);
        return 0;
    }
    // Into the other copy: the newest stays whole until this one is.
    record.Seal(newest.sequence + 1);
    const off_t into = offset == 0 ? reader.span() : 0;
    const bool written = record.Write(kept->fd, into);
    const int error = written ? 0 : errno;
    if (written) Know(*kept, record.header, into, record.name, record.data);
    GiveBack(kept, written);
    return error;
}

}  // namespace

// --- Around fork ------------------------------------------------------------------

void HoldKeptForFork() noexcept { keptGuard.lock(); }

void ReleaseKeptAfterFork() noexcept { keptGuard.unlock(); }

void ForgetKeptInChild() noexcept {
    for (KeptValue& kept : keptValues) {
        if (kept.fd >= 0) systemCalls.close(kept.fd);
        kept = KeptValue{};
    }
    keptGuard.unlock();
}

}  // namespace varno::platform::posix
