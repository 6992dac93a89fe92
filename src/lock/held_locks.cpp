#include "lock/held_locks.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace varno::lock {

void HeldLocks::ForgetParentSlots() noexcept {
    const std::uint32_t generation = platform::ProcessGeneration();
    if (generation == generation_) return;
    for (Slot& slot : slots_) slot.handle = nullptr;
    generation_ = generation;
}

HeldLocks::Slot* HeldLocks::Find(const Utf16* name, std::size_t length) noexcept {
    ForgetParentSlots();
    for (Slot& slot : slots_) {
        if (slot.handle != nullptr && slot.length == length && std::equal(name, name + length, slot.name)) {
            return &slot;
        }
    }
    return nullptr;
}

HeldLocks::Kept HeldLocks::Keep(const Utf16* name, std::size_t length, MutexHandle handle) noexcept {
    std::lock_guard hold(guard_);
    if (Slot* slot = Find(name, length)) {
        // The caller's wait acquired the mutex: whoever kept the slot before
        // was a thread that ended holding it.
        slot->thread = platform::CurrentThreadId();
        return Kept::AlreadyHeld;
    }
    for (Slot& slot : slots_) {
        if (slot.handle == nullptr) {
            slot.handle = handle;
            slot.thread = platform::CurrentThreadId();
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

HeldLocks::Released HeldLocks::ReleaseOwn(const Utf16* name, std::size_t length) noexcept {
    MutexHandle handle = nullptr;
    {
        // Under the guard nobody can take the slot's handle and close it
        // while the wait uses it; the wait does not block, as the caller
        // owns the mutex (else it falls back to a wait of its own).
        std::lock_guard hold(guard_);
        Slot* slot = Find(name, length);
        if (slot == nullptr || slot->thread != platform::CurrentThreadId()) return Released::NotKept;
        switch (platform::WaitForMutex(slot->handle, 0)) {
            case platform::WaitOutcome::Acquired:
                // Out of the table before the ownership goes: from then on
                // another thread of this process may take the lock and needs
                // the slot for a handle of its own.
                handle = std::exchange(slot->handle, nullptr);
                break;
            case platform::WaitOutcome::Abandoned:
                platform::ReleaseMutexOnce(slot->handle);
                return Released::Abandoned;
            default:
                return Released::NotKept;
        }
    }
    // Every level of ownership: creation, each repeated Lock and this wait,
    // so a waiter elsewhere acquires at once.
    while (platform::ReleaseMutexOnce(handle)) {
    }
    platform::CloseMutex(handle);
    return Released::Released;
}

}  // namespace varno::lock
