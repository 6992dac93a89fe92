// The locks this process holds: one slot per lock name, each keeping the
// handle that keeps the named object, and with it the lock, alive.
//
// A thread that ends holding a lock leaves its slot behind: its handle keeps
// the abandoned object for the next acquirer to be told, but the slot no
// longer counts as held. The next Lock of that name in this process takes
// the slot over; an Unlock told of the abandonment gives it up; a Keep that
// finds no free slot gives up the one left longest ago, freeing its lock,
// or else one whose thread is gone unannounced, as its abandoned mutex shows.
//
// Divisions: keeping and taking slots; a thread's end; around fork (the
// guard is taken in the forking thread, and a child closes what it inherited
// and starts with no slot).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/limits.h"
#include "platform/platform.h"

namespace varno::lock {

using platform::MutexHandle;
using platform::Utf16;

using varno::kMaxHeldLocks;
using varno::kMaxLockNameUnits;

// Gives up every level of the calling thread's ownership of handle's mutex:
// creation, each repeated Lock and the wait that found it owned, so that a
// waiter elsewhere acquires at once.
void GiveUpEveryLevel(MutexHandle handle) noexcept;

class HeldLocks {
public:
    // How many locks one process can hold at once.
    static constexpr std::size_t kCapacity = kMaxHeldLocks;

    enum class Kept { Added, AlreadyHeld, Full };

    constexpr HeldLocks() noexcept = default;

    // Gives handle a slot under name (of length units, at most
    // kMaxLockNameUnits), kept by the calling thread, which owns the mutex,
    // unless the name has one already or no slot is free; in both of those
    // cases the caller keeps the handle.
    Kept Keep(const Utf16* name, std::size_t length, MutexHandle handle) noexcept;

    // Empties the slot of name and hands back its handle; null when none.
    MutexHandle Take(const Utf16* name, std::size_t length) noexcept;

    // Empties the slot of name if a thread that ended holding the lock left
    // it, and hands back its handle; null when none.
    MutexHandle TakeLeft(const Utf16* name, std::size_t length) noexcept;

    // Unlock by the thread that keeps name's slot, through the slot's handle
    // rather than one opened anew: gives up every level of its ownership and
    // closes the handle (Released), or gives up what a wait on an abandoned
    // mutex took (Abandoned). NotKept when the calling thread keeps no slot
    // of that name or does not own its mutex; nothing is done then.
    enum class Released { NotKept, Released, Abandoned };
    Released ReleaseOwn(const Utf16* name, std::size_t length) noexcept;

    // Whether the calling thread keeps name's slot and owns its mutex,
    // which is left as it was. A mutex found abandoned (a thread of the
    // same id ended holding it, untold) is given up, as ReleaseOwn would.
    bool Owns(const Utf16* name, std::size_t length) noexcept;

    // Registers the table's steps around fork with the platform's one hook;
    // called once, as the library loads, so that no fork finds them missing.
    void WatchForks() noexcept;

    // The calling thread is ending: the slots it keeps become left ones.
    // Neither waits nor closes a handle, as the Windows loader calls it
    // under its own lock.
    void ThreadEnding() noexcept;

private:
    struct Slot {
        MutexHandle handle = nullptr;  // null: the slot is free
        std::uint32_t thread = 0;      // the thread that took the lock
        std::uint32_t leftAt = 0;      // not 0: its thread ended holding it, the leftClock_ then
        std::uint16_t length = 0;
        Utf16 name[kMaxLockNameUnits]{};
    };

    Slot* Find(const Utf16* name, std::size_t length) noexcept;
    Slot* FreeSlot(MutexHandle& evicted, MutexHandle& reclaimed) noexcept;
    static void GiveUpLeft(MutexHandle handle) noexcept;
    void Occupy(Slot& slot, const Utf16* name, std::size_t length, MutexHandle handle) noexcept;
    // In a child of fork that its steps missed, the slots are the parent's:
    // the child holds no lock and none of those handles.
    void ForgetParentSlots() noexcept;

    static void PrepareFork(void* self) noexcept;
    static void AfterForkInParent(void* self) noexcept;
    static void AfterForkInChild(void* self) noexcept;
    static void EndOfThread(void* self) noexcept;

    platform::LocalMutex guard_;
    std::uint32_t generation_ = 0;
    std::uint32_t leftClock_ = 0;
    Slot slots_[kCapacity]{};
};

}  // namespace varno::lock
