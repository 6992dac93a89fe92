// The library's fixed values, for the library, its tools and its tests alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varno.h"

namespace varno {

// Longest lock name, in UTF-16 units, that the library accepts; the limit
// Windows documents for the names of its kernel objects.
inline constexpr std::size_t kMaxLockNameUnits = 260;

// How many locks one process holds at once, in either mode.
inline constexpr std::size_t kMaxHeldLocks = 64;

// How long Lock and Unlock wait for a lock another thread holds.
inline constexpr std::uint32_t kWaitMs = VARNO_LOCK_WAIT_MS;
// Acquire's wait that has no end.
inline constexpr std::uint32_t kWaitForever = VARNO_INFINITE;

// Longest holder name, in UTF-16 units, without its terminating zero.
inline constexpr std::size_t kMaxHolderNameUnits = MaxHolderNameUnits;

}  // namespace varno
