// What the tools' listing and the fuzz target need of the posix key store:
// the layout of a value's file and the reading of the name it holds.
//
// A value's file holds two copies of the value, one in each half of the
// file. Each copy is a header, the value's name as given and its raw bytes;
// the header's checksum covers all of it. A write goes in place into the
// copy that is not the newest whole one, with the next sequence number, so
// whatever moment a writer is stopped at, one whole copy (the old value or
// the new) is left. A reader takes the newest copy whose checksum holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace varno::platform::posix {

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

// The name of the value whose file is fileName in folder (its newest whole
// copy) into name, with room for capacity units and a zero; the number of
// units, or -1 when the file is no value (not a regular file among them).
long ReadValueName(int folder, const char* fileName, Utf16* name, std::size_t capacity) noexcept;

// The folder descriptor behind a key.
int FolderOf(KeyHandle key) noexcept;

}  // namespace varno::platform::posix
