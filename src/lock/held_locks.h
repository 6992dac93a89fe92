// The locks this process holds: one slot per lock name, each keeping the
// handle that keeps the named object, and with it the lock, alive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"
#include "platform/platform.h"

namespace varno::lock {

using platform::MutexHandle;
using platform::Utf16;

using varno::kMaxLockNameUnits;

class HeldLocks {
public:
    // How many locks one process can hold at once.
    static constexpr std::size_t kCapacity = 64;

    enum class Kept { Added, AlreadyHeld, Full };

    constexpr HeldLocks() noexcept = default;

    // Gives handle a slot under name (of length units, at most
    // kMaxLockNameUnits), kept by the calling thread, which owns the mutex,
    // unless the name has one already or no slot is free; in both of those
    // cases the caller keeps the handle.
    Kept Keep(const Utf16* name, std::size_t length, MutexHandle handle) noexcept;

    // Empties the slot of name and hands back its handle; null when none.
    MutexHandle Take(const Utf16* name, std::size_t length) noexcept;

    // Unlock by the thread that keeps name's slot, through the slot's handle
    // rather than one opened anew: gives up every level of its ownership and
    // closes the handle (Released), or gives up what a wait on an abandoned
    // mutex took (Abandoned). NotKept when the calling thread keeps no slot
    // of that name or does not own its mutex; nothing is done then.
    enum class Released { NotKept, Released, Abandoned };
    Released ReleaseOwn(const Utf16* name, std::size_t length) noexcept;

private:
    struct Slot {
        MutexHandle handle = nullptr;  // null: the slot is free
        std::uint32_t thread = 0;      // the thread that took the lock
        std::uint16_t length = 0;
        Utf16 name[kMaxLockNameUnits]{};
    };

    Slot* Find(const Utf16* name, std::size_t length) noexcept;
    // In a child of fork the slots are the parent's: the child holds no
    // lock and none of those handles, so they are dropped without a close.
    void ForgetParentSlots() noexcept;

    platform::LocalMutex guard_;
    std::uint32_t generation_ = 0;
    Slot slots_[kCapacity]{};
};

}  // namespace varno::lock
