// The local backend: a named mutex per lock name between the processes of
// the user, the holder's owner name in the per-user store, and the table of
// the handles this process keeps for the locks it holds. Ownership by thread,
// recursion and the wait are the mutex's own, as the platform gives them.
// Allocates nothing: it is the library's hot path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"
#include "lock/backend.h"
#include "platform/platform.h"

namespace varno::lock {

using platform::Utf16;

// The calling thread takes lockName (length units, already checked) and
// records owner (already cut), waiting up to waitMs for another holder. On
// HeldElsewhere holder receives the recorded holder's name.
Took TakeLocalLock(const Utf16* lockName, std::size_t length, const Utf16* owner, std::uint32_t waitMs,
                   Utf16 (&holder)[kMaxHolderNameUnits + 1]) noexcept;

// Unlock: through the handle the calling thread keeps for lockName, else by
// a wait on the object, which gives up an abandoned one.
Gave GiveUpLocalLock(const Utf16* lockName, std::size_t length) noexcept;

// Whether the calling thread holds lockName: a local lock is never lost
// while its thread lives, so Held or NotHeld.
Holds HoldsLocalLock(const Utf16* lockName, std::size_t length) noexcept;

}  // namespace varno::lock
