#include "lock/held_locks.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace varno::lock {

HeldLocks::Slot* HeldLocks::Find(const Utf16* name, std::size_t length) noexcept {
    for (Slot& slot : slots_) {
        if (slot.handle != nullptr && slot.length == length && std::equal(name, name + length, slot.name)) {
            return &slot;
        }
    }
    return nullptr;
}

HeldLocks::Kept HeldLocks::Keep(const Utf16* name, std::size_t length, MutexHandle handle) noexcept {
    std::lock_guard hold(guard_);
    if (Find(name, length) != nullptr) return Kept::AlreadyHeld;
    for (Slot& slot : slots_) {
        if (slot.handle == nullptr) {
            slot.handle = handle;
            slot.length = static_cast<std::uint16_t>(length);
            std::copy_n(name, length, slot.name);
            return Kept::Added;
        }
    }
    return Kept::Full;
}

MutexHandle HeldLocks::Take(const Utf16* name, std::size_t length) noexcept {
    std::lock_guard hold(guard_);
    Slot* slot = Find(name, length);
    if (slot == nullptr) return nullptr;
    return std::exchange(slot->handle, nullptr);
}

}  // namespace varno::lock
