// The value file format of the posix key store: two copies of the value,
// one in each half of the file. Each copy is a header, the value's name as
// given and its raw bytes; the header's checksum covers all of it. A write
// goes in place into the copy that is not the newest whole one, with the
// next sequence number, so whatever moment a writer is stopped at, one
// whole copy (the old value or the new) is left. A reader takes the newest
// copy whose checksum holds.
//
// Divisions: the header and its checksum; opening a file that may be one;
// reading the newest whole copy (ValueFile); writing a copy (Record).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fnv.h"
#include "platform/platform.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::posix {

// --- The header and its checksum ---------------------------------------------

inline constexpr std::uint32_t kValueMagic = 0x324E5256;  // "VRN2"
inline constexpr std::uint32_t kMaxNameUnits = 16383;     // the registry's limit for value names

struct CopyHeader {
    std::uint32_t magic;
    std::uint32_t sequence;  // the newer of two copies has the larger, in serial order
    std::uint32_t type;
    std::uint32_t nameBytes;
    std::uint32_t dataBytes;
    std::uint32_t reserved;
    std::uint64_t checksum;  // FNV-1a of the header (with this field zero), the name and the data
};
static_assert(sizeof(CopyHeader) == 32);

// --- Opening a file that may be one -------------------------------------------

// Opens name in folder without blocking and without following a link; -1
// with errno ENOENT when it is missing or not a regular file.
int OpenRegular(int folder, const char* name, int flags, struct stat* opened) noexcept;

// The name of the value whose file is fileName in folder (its newest whole
// copy) into name, with room for capacity units and a zero; the number of
// units, or -1 when the file is no value (not a regular file among them).
long ReadValueName(int folder, const char* fileName, Utf16* name, std::size_t capacity) noexcept;

// --- Reading the newest whole copy -------------------------------------------------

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

    // Reads the copies again and finds the copy at knownOffset still the
    // newest and byte for byte the whole one known (header, name and data),
    // found whole before: then its checksum needs no second look. False
    // when anything differs, the file's size too; Newest then decides.
    bool StillNewest(const CopyHeader& known, off_t knownOffset, const void* knownBytes) noexcept {
        if (size_ % 2 != 0 || size_ / 2 < static_cast<off_t>(sizeof(CopyHeader))) return false;
        const off_t span = size_ / 2;
        if (knownOffset != 0 && knownOffset != span) return false;
        const std::size_t want =
            size_ < static_cast<off_t>(sizeof head_) ? static_cast<std::size_t>(size_) : sizeof head_;
        const std::size_t ask = exactSize_ && want < sizeof head_ ? want + 1 : want;
        const ssize_t got = systemCalls.pread(fd_, head_, ask, 0);
        if (got != static_cast<ssize_t>(want)) return false;
        headBytes_ = want;
        const std::size_t length = std::size_t{known.nameBytes} + known.dataBytes;
        if (static_cast<std::size_t>(knownOffset) + sizeof known + length > headBytes_ ||
            std::memcmp(head_ + knownOffset, &known, sizeof known) != 0 ||
            std::memcmp(head_ + knownOffset + sizeof known, knownBytes, length) != 0) {
            return false;
        }
        // The other copy is no newer (its sequence lower, or no copy at all).
        CopyHeader other{};
        std::memcpy(&other, head_ + (knownOffset == 0 ? span : 0), sizeof other);
        return !Fits(other, span) || static_cast<std::int32_t>(other.sequence - known.sequence) < 0;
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

// --- Writing a copy --------------------------------------------------------------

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
bool HoldsAlready(ValueFile& reader, const CopyHeader& stored, off_t offset, const Record& record) noexcept;

}  // namespace varno::platform::posix
