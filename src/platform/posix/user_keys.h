// What the tools' listing needs of the posix key store: the layout of a
// value's file and the folder behind a key.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace varno::platform::posix {

inline constexpr std::uint32_t kValueMagic = 0x564E5256;  // "VRNV"
inline constexpr std::uint32_t kMaxNameUnits = 16383;     // the registry's limit for value names

struct ValueHeader {
    std::uint32_t magic;
    std::uint32_t type;
    std::uint32_t nameBytes;
    std::uint32_t dataBytes;
};

// Reads a value file's header; false when the file is no value.
bool ReadHeader(int file, ValueHeader& header) noexcept;

// The folder descriptor behind a key.
int FolderOf(KeyHandle key) noexcept;

}  // namespace varno::platform::posix
