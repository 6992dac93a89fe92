// Divisions: the place of a name (its pieces and their hash); finding its
// file (the candidates of a hashed name); putting a whole new file in place.
#include "platform/posix/value_place.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <utility>

#include "common/fnv.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::posix {
namespace {

// Long names are upper-cased and encoded a piece at a time: pieces short
// enough that their encoding always fits a file name, never splitting a
// surrogate pair.
constexpr std::size_t kPiece = 48;  // at most 5 bytes a unit

std::size_t PieceEnd(const Utf16* name, std::size_t from, std::size_t length) noexcept {
    std::size_t to = from + kPiece < length ? from + kPiece : length;
    if (to < length && name[to - 1] >= 0xD800 && name[to - 1] <= 0xDBFF) --to;
    return to;
}

bool EncodePiece(const Utf16* units, std::size_t count, char (&encoded)[kFileNameBytes]) noexcept {
    Utf16 piece[kPiece + 1];
    for (std::size_t i = 0; i < count; ++i) {
        if (units[i] == 0) return false;
        piece[i] = units[i];
    }
    piece[count] = 0;
    return EncodeFileName(piece, Case::Fold, encoded);
}

}  // namespace

// --- The place of a name ------------------------------------------------------

bool PlaceOf(const Utf16* valueName, std::size_t units, ValuePlace& place) noexcept {
    if (units == 0 || units > kMaxNameUnits) return false;
    if (EncodeFileName(valueName, Case::Fold, place.fileName)) return true;
    place.hashed = true;
    place.hash = kFnvBasis;
    for (std::size_t from = 0; from < units;) {
        const std::size_t to = PieceEnd(valueName, from, units);
        char piece[kFileNameBytes];
        if (!EncodePiece(valueName + from, to - from, piece)) return false;
        place.hash = Fnv(place.hash, piece, std::strlen(piece));
        from = to;
    }
    return true;
}

// --- Finding its file -------------------------------------------------------------

namespace {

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
        char left[kFileNameBytes];
        char right[kFileNameBytes];
        if (!reader.Bytes(at, stored, (to - from) * sizeof(Utf16)) || !EncodePiece(stored, to - from, left) ||
            !EncodePiece(valueName + from, to - from, right) || std::strcmp(left, right) != 0) {
            return false;
        }
        from = to;
    }
    return true;
}

}  // namespace

int FindValue(int folder, const ValuePlace& place, const Utf16* valueName, std::size_t units, int flags, Found& found,
              char (&fileName)[kFileNameBytes]) noexcept {
    if (!place.hashed) {
        std::memcpy(fileName, place.fileName, sizeof fileName);
        found.file.reset(OpenRegular(folder, fileName, flags, &found.opened));
        if (!found.file.valid()) return -1;
        found.reader.Open(found.file.get(), found.opened.st_size);
        found.whole = found.reader.Newest(found.header, found.offset);
        return 0;
    }
    char freeName[kFileNameBytes] = {};
    for (int probe = 0; probe < kProbes; ++probe) {
        char candidate[kFileNameBytes];
        place.Candidate(probe, candidate);
        struct stat opened {};
        Fd file(OpenRegular(folder, candidate, flags, &opened));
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

// --- Putting a whole new file in place ----------------------------------------

int Replace(int folder, const char* fileName, Record& record) noexcept {
    constexpr std::uint64_t kRound = 512;
    const std::uint64_t span = (record.bytes() + kRound - 1) / kRound * kRound;
    char temporary[64];
    Fd file = CreateTemporary(folder, O_RDWR, temporary);
    if (!file.valid()) return errno;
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
        return error == ENOENT ? EIO : error;
    }
    return 0;
}

}  // namespace varno::platform::posix
