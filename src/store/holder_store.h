// The per-user record of who holds each lock: one value per lock name under
// the user's key, holding the most recent holder's owner name.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace varno::store {

using platform::Utf16;

inline constexpr char kKeyPath[] = "SOFTWARE\\Quenlight\\Common\\VARNO";
inline constexpr std::uint32_t kValueBytes = 512;  // every value, whatever the name's length
inline constexpr std::uint32_t kMaxNameUnits = kValueBytes / sizeof(Utf16) - 1;

// Records ownerName (at most kMaxNameUnits units) as the holder of lockName;
// the status of the value write.
platform::Status WriteHolderName(const Utf16* lockName, const Utf16* ownerName) noexcept;

// Removes the record of lockName, so that a contender is told no name
// rather than a former holder's; success also when there was none.
platform::Status RemoveHolderName(const Utf16* lockName) noexcept;

// Reads the recorded holder of lockName into destination, which has room for
// kMaxNameUnits units and a zero. False when the key could not be opened; then
// destination is left as it was.
bool ReadHolderName(const Utf16* lockName, Utf16* destination) noexcept;

}  // namespace varno::store
