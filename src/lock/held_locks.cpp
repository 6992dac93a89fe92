// Divisions: keeping and taking slots; a thread's end; around fork.
#include "lock/held_locks.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace varno::lock {

void GiveUpEveryLevel(MutexHandle handle) noexcept {
    while (platform::ReleaseMutexOnce(handle)) {
    }
}

// --- Keeping and taking slots ---------------------------------------------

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

// A free slot, else the one left longest ago, whose handle goes to evicted
// to be closed once the guard is given back; else one whose thread ended
// without its end being told (a thread ended by TerminateThread, or any
// thread where no entry routine reports ends), whose abandoned mutex the
// probe has taken: its handle goes to reclaimed, to be released and closed.
// Null when every slot is held by a live thread.
HeldLocks::Slot* HeldLocks::FreeSlot(MutexHandle& evicted, MutexHandle& reclaimed) noexcept {
    Slot* oldestLeft = nullptr;
    for (Slot& slot : slots_) {
        if (slot.handle == nullptr) return &slot;
        if (slot.leftAt != 0 && (oldestLeft == nullptr || slot.leftAt - oldestLeft->leftAt > 0x80000000u)) {
            oldestLeft = &slot;
        }
    }
    if (oldestLeft != nullptr) {
        evicted = std::exchange(oldestLeft->handle, nullptr);
        return oldestLeft;
    }
    // The kernel tells of an owner that is gone by handing its mutex over
    // abandoned; a live owner's is not given (the wait does not block), and
    // the caller's own threads' would be, recursively, so they are passed by.
    const std::uint32_t self = platform::CurrentThreadId();
    for (Slot& slot : slots_) {
        if (slot.thread == self) continue;
        switch (platform::WaitForMutex(slot.handle, 0)) {
            case platform::WaitOutcome::Abandoned:
                reclaimed = std::exchange(slot.handle, nullptr);
                return &slot;
            case platform::WaitOutcome::Acquired:
                // Not owned by the slot's thread after all: left as it was.
                platform::ReleaseMutexOnce(slot.handle);
                break;
            default:
                break;
        }
    }
    return nullptr;
}

void HeldLocks::Occupy(Slot& slot, const Utf16* name, std::size_t length, MutexHandle handle) noexcept {
    slot.handle = handle;
    slot.thread = platform::CurrentThreadId();
    slot.leftAt = 0;
    slot.length = static_cast<std::uint16_t>(length);
    std::copy_n(name, length, slot.name);
}

HeldLocks::Kept HeldLocks::Keep(const Utf16* name, std::size_t length, MutexHandle handle) noexcept {
    platform::WatchThreadEnd(EndOfThread, this);
    MutexHandle evicted = nullptr;
    MutexHandle reclaimed = nullptr;
    Kept kept = Kept::Full;
    {
        std::lock_guard hold(guard_);
        if (Slot* slot = Find(name, length)) {
            // The caller's wait acquired the mutex: whoever kept the slot
            // before was a thread that ended holding it.
            slot->thread = platform::CurrentThreadId();
            slot->leftAt = 0;
            return Kept::AlreadyHeld;
        }
        if (Slot* slot = FreeSlot(evicted, reclaimed)) {
            Occupy(*slot, name, length, handle);
            kept = Kept::Added;
        }
    }
    if (evicted != nullptr) GiveUpLeft(evicted);
    if (reclaimed != nullptr) {
        platform::ReleaseMutexOnce(reclaimed);
        platform::CloseMutex(reclaimed);
    }
    return kept;
}

// A left slot's handle, given up for a new lock: the abandonment is taken
// and the lock freed, as another thread's Unlock would, before the handle
// closes, so that no object is left owned by a thread that is gone. Taken
// by another meanwhile, it has a handle of that holder's.
void HeldLocks::GiveUpLeft(MutexHandle handle) noexcept {
    switch (platform::WaitForMutex(handle, 0)) {
        case platform::WaitOutcome::Acquired:
        case platform::WaitOutcome::Abandoned:
            platform::ReleaseMutexOnce(handle);
            break;
        default:
            break;
    }
    platform::CloseMutex(handle);
}

MutexHandle HeldLocks::Take(const Utf16* name, std::size_t length) noexcept {
    std::lock_guard hold(guard_);
    Slot* slot = Find(name, length);
    if (slot == nullptr) return nullptr;
    return std::exchange(slot->handle, nullptr);
}

MutexHandle HeldLocks::TakeLeft(const Utf16* name, std::size_t length) noexcept {
    std::lock_guard hold(guard_);
    Slot* slot = Find(name, length);
    if (slot == nullptr || slot->leftAt == 0) return nullptr;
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
        // A left slot's thread id may be the caller's, given again to a new
        // thread: that thread never took the lock.
        if (slot == nullptr || slot->leftAt != 0 || slot->thread != platform::CurrentThreadId()) {
            return Released::NotKept;
        }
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
    GiveUpEveryLevel(handle);
    platform::CloseMutex(handle);
    return Released::Released;
}

bool HeldLocks::Owns(const Utf16* name, std::size_t length) noexcept {
    std::lock_guard hold(guard_);
    Slot* slot = Find(name, length);
    if (slot == nullptr || slot->leftAt != 0 || slot->thread != platform::CurrentThreadId()) return false;
    // The wait does not block: it adds a level of ownership when the caller
    // owns the mutex, which the release takes off again.
    switch (platform::WaitForMutex(slot->handle, 0)) {
        case platform::WaitOutcome::Acquired:
            platform::ReleaseMutexOnce(slot->handle);
            return true;
        case platform::WaitOutcome::Abandoned:
            platform::ReleaseMutexOnce(slot->handle);
            return false;
        default:
            return false;
    }
}

// --- A thread's end -----------------------------------------------------------

void HeldLocks::ThreadEnding() noexcept {
    const std::uint32_t self = platform::CurrentThreadId();
    std::lock_guard hold(guard_);
    ForgetParentSlots();
    for (Slot& slot : slots_) {
        if (slot.handle == nullptr || slot.leftAt != 0 || slot.thread != self) continue;
        // Never 0, which marks a slot still held.
        if (++leftClock_ == 0) ++leftClock_;
        slot.leftAt = leftClock_;
    }
}

void HeldLocks::EndOfThread(void* self) noexcept { static_cast<HeldLocks*>(self)->ThreadEnding(); }

// --- Around fork ----------------------------------------------------------------

// The platform's one fork hook runs these steps' prepare before its own
// modules' (process.cpp), so that the guard is taken before the platform's
// locks, the order in which ReleaseOwn takes them.
void HeldLocks::WatchForks() noexcept {
    platform::WatchForks({PrepareFork, AfterForkInParent, AfterForkInChild}, this);
}

void HeldLocks::PrepareFork(void* self) noexcept { static_cast<HeldLocks*>(self)->guard_.lock(); }

void HeldLocks::AfterForkInParent(void* self) noexcept { static_cast<HeldLocks*>(self)->guard_.unlock(); }

// The child's copies of the handles are inert, but each holds an entry of
// the platform's handle table until it is closed: dropped unclosed, every
// generation of forks would leave fewer for the next.
void HeldLocks::AfterForkInChild(void* self) noexcept {
    HeldLocks& held = *static_cast<HeldLocks*>(self);
    for (Slot& slot : held.slots_) {
        if (slot.handle != nullptr) platform::CloseMutex(slot.handle);
        slot = Slot{};
    }
    held.generation_ = platform::ProcessGeneration();
    held.guard_.unlock();
}

}  // namespace varno::lock
