// The per-user record of who holds each lock: one value per lock name under
// the user's key, holding the most recent holder's owner name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"
#include "platform/platform.h"

namespace varno::store {

using platform::Utf16;

inline constexpr char kKeyPath[] = "SOFTWARE\\Quenlight\\Common\\VARNO";
inline constexpr std::uint32_t kValueBytes = 512;  // every value, whatever the name's length
inline constexpr std::uint32_t kMaxNameUnits = kValueBytes / sizeof(Utf16) - 1;

// The value a lock's record is kept under. Windows reads "Local\NAME" as
// NAME, so both have the record of NAME. An unprefixed name is an object of
// the session's own, while the store is the user's: a process in session 0
// (a service's, a scheduled task's that runs whether the user is logged on
// or not) keeps its records under "Session 0\NAME", apart from those of the
// user's interactive sessions, which share the plain names.
inline constexpr Utf16 kSessionZeroPrefix[] = {'S', 'e', 's', 's', 'i', 'o', 'n', ' ', '0', '\\', 0};
inline constexpr std::size_t kSessionZeroPrefixUnits = sizeof kSessionZeroPrefix / sizeof(Utf16) - 1;

class RecordName {
public:
    explicit RecordName(const Utf16* lockName) noexcept;
    const Utf16* get() const noexcept { return name_; }
    // The name given was "Local\NAME".
    bool local() const noexcept { return local_; }

private:
    const Utf16* name_;
    bool local_ = false;
#if defined(_WIN32)
    Utf16 prefixed_[kSessionZeroPrefixUnits + kMaxLockNameUnits + 1]{};
#endif
};

// Whether this process keeps its records apart, as one of session 0.
bool InSessionZero() noexcept;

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
