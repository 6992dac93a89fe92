// Acquire, Lock and Unlock: one named mutex per lock name between processes,
// the holder's owner name in the per-user store, and the module-wide state.
#include <atomic>
#include <cstddef>
#include <utility>

#include "cluster/cluster_lock.h"
#include "common/limits.h"
#include "common/utf16.h"
#include "lock/held_locks.h"
#include "platform/platform.h"
#include "store/holder_store.h"
#include "varno.h"

namespace varno::lock {
namespace {

using platform::WaitOutcome;

constexpr std::size_t kHolderNameUnits = store::kMaxNameUnits;
static_assert(kHolderNameUnits == MaxHolderNameUnits);

// What Lock hands back: the owner name it recorded or the holder's it read.
// One buffer for all threads of the process, so a thread may read another
// call's name in it; its units are stored as relaxed atomics so that calls
// on several threads at once are still well defined.
constinit Utf16 holderNameBuffer[kHolderNameUnits + 1]{};
constinit HeldLocks heldLocks;

static_assert(std::atomic_ref<Utf16>::is_always_lock_free);

void StoreUnit(std::size_t index, Utf16 unit) noexcept {
    std::atomic_ref<Utf16>(holderNameBuffer[index]).store(unit, std::memory_order_relaxed);
}

using OpenedMutex = platform::UniqueMutex;

// The length of name, or 0 when it is missing, empty or longer than a lock
// name may be.
std::size_t LockNameLength(const Utf16* name) noexcept {
    if (name == nullptr) return 0;
    std::size_t length = 0;
    while (name[length] != 0) {
        if (++length > kMaxLockNameUnits) return 0;
    }
    return length;
}

using utf::IsHighSurrogate;
using utf::IsLowSurrogate;

// The owner name as it is recorded: at most kHolderNameUnits units, cut
// before a surrogate pair that would not fit whole.
struct OwnerName {
    Utf16 units[kHolderNameUnits + 1]{};

    explicit OwnerName(const Utf16* name) noexcept {
        if (name == nullptr) return;
        std::size_t length = 0;
        while (length < kHolderNameUnits && name[length] != 0) ++length;
        if (length == kHolderNameUnits && IsHighSurrogate(name[length - 1]) && IsLowSurrogate(name[length])) {
            --length;
        }
        for (std::size_t i = 0; i < length; ++i) units[i] = name[i];
    }
};

void HandBack(const Utf16* text, const Utf16** holderName) noexcept {
    std::size_t i = 0;
    for (; text[i] != 0; ++i) StoreUnit(i, text[i]);
    StoreUnit(i, 0);
    if (holderName != nullptr) *holderName = holderNameBuffer;
}

// Records owner as the holder of lockName, or at least leaves no other name
// recorded: false when neither can be done, so that a contender would be
// told a former holder's name.
bool Record(const Utf16* lockName, const OwnerName& owner) noexcept {
    return store::WriteHolderName(lockName, owner.units) == platform::kSuccess ||
           store::RemoveHolderName(lockName) == platform::kSuccess;
}

void GiveBack(MutexHandle handle, int acquisitions) noexcept {
    for (int i = 0; i < acquisitions; ++i) platform::ReleaseMutexOnce(handle);
}

// The calling thread owns the mutex `acquisitions` times more than before
// the call: keep a handle to it for the lock's lifetime, then record the
// owner.
std::uint32_t BecomeHolder(const Utf16* lockName, std::size_t nameLength, OpenedMutex& mutex, int acquisitions,
                           const OwnerName& owner, const Utf16** holderName) noexcept {
    const HeldLocks::Kept kept = heldLocks.Keep(lockName, nameLength, mutex.get());
    switch (kept) {
        case HeldLocks::Kept::Added:
            mutex.release();
            break;
        case HeldLocks::Kept::AlreadyHeld:
            break;  // the slot's handle keeps the object; this one closes
        case HeldLocks::Kept::Full:
            // Without a handle the lock could vanish while held: give it back.
            GiveBack(mutex.get(), acquisitions);
            return ErrorCreateFailed;
    }
    if (!Record(lockName, owner)) {
        // Held, a contender would be told another's name: give back what
        // this call took.
        if (kept == HeldLocks::Kept::Added) {
            const OpenedMutex slotHandle(heldLocks.Take(lockName, nameLength));
            GiveBack(slotHandle.get(), acquisitions);
        } else {
            GiveBack(mutex.get(), acquisitions);
        }
        return ErrorCreateFailed;
    }
    HandBack(owner.units, holderName);
    return LockTaken;
}

// A wait without end is a wait that is begun again: a platform's timed wait
// may count its time in a type that ends (on Linux the deadline's 49 days).
WaitOutcome WaitUpTo(MutexHandle handle, std::uint32_t waitMs) noexcept {
    WaitOutcome outcome = platform::WaitForMutex(handle, waitMs);
    while (outcome == WaitOutcome::TimedOut && waitMs == kWaitForever) outcome = platform::WaitForMutex(handle, waitMs);
    return outcome;
}

std::uint32_t AcquireOrReportHolder(const Utf16* lockName, std::size_t nameLength, OpenedMutex& mutex,
                                    const OwnerName& owner, const Utf16** holderName, std::uint32_t waitMs) noexcept {
    int acquisitions = 0;
    WaitOutcome outcome = WaitUpTo(mutex.get(), waitMs);
    // An abandoned wait has made the caller the owner; the repeated wait
    // acquires at once.
    while (outcome == WaitOutcome::Abandoned) {
        ++acquisitions;
        outcome = WaitUpTo(mutex.get(), waitMs);
    }
    switch (outcome) {
        case WaitOutcome::Acquired:
            return BecomeHolder(lockName, nameLength, mutex, acquisitions + 1, owner, holderName);
        case WaitOutcome::TimedOut: {
            Utf16 recorded[kHolderNameUnits + 1]{};
            store::ReadHolderName(lockName, recorded);
            HandBack(recorded, holderName);
            return LockHeldElsewhere;
        }
        default:
            // A failed wait took nothing: never report the lock as taken.
            return ErrorCreateFailed;
    }
}

}  // namespace
}  // namespace varno::lock

using namespace varno::lock;

extern "C" VARNO_API std::uint32_t VARNO_CALL Acquire(std::uint32_t caller, const VarnoChar* lockName,
                                                      const VarnoChar* ownerName, const VarnoChar* /*reserved*/,
                                                      const VarnoChar** holderName, std::uint32_t waitMs) {
    if (caller == 0) return ErrorNoCaller;
    if (holderName != nullptr) *holderName = nullptr;
    StoreUnit(0, 0);

    // A missing name would make an unnamed mutex that no other process sees.
    const std::size_t nameLength = LockNameLength(lockName);
    if (nameLength == 0) return ErrorCreateFailed;
    const OwnerName owner(ownerName);
    if (varno::cluster::Selected()) {
        Utf16 named[varno::cluster::kNameBufferUnits];
        const std::uint32_t result = varno::cluster::Lock(lockName, nameLength, owner.units, named, waitMs);
        if (result == LockTaken || result == LockHeldElsewhere) HandBack(named, holderName);
        return result;
    }

    OpenedMutex opened(varno::platform::OpenNamedMutex(lockName));
    if (opened.get() != nullptr) {
        return AcquireOrReportHolder(lockName, nameLength, opened, owner, holderName, waitMs);
    }

    const varno::platform::CreatedMutex created = varno::platform::CreateNamedMutex(lockName);
    OpenedMutex mutex(created.handle);
    if (mutex.get() == nullptr) return ErrorCreateFailed;
    // Another creator came first: its object is not ours until a wait says so.
    if (created.existed) return AcquireOrReportHolder(lockName, nameLength, mutex, owner, holderName, waitMs);
    return BecomeHolder(lockName, nameLength, mutex, 1, owner, holderName);
}

extern "C" VARNO_API std::uint32_t VARNO_CALL Lock(std::uint32_t caller, const VarnoChar* lockName,
                                                   const VarnoChar* ownerName, const VarnoChar* reserved,
                                                   const VarnoChar** holderName) {
    return Acquire(caller, lockName, ownerName, reserved, holderName, varno::kWaitMs);
}

extern "C" VARNO_API std::uint32_t VARNO_CALL Unlock(std::uint32_t caller, const VarnoChar* lockName) {
    if (caller == 0) return ErrorNoCaller;
    const std::size_t nameLength = LockNameLength(lockName);
    if (nameLength == 0) return Unlocked;
    if (varno::cluster::Selected()) return varno::cluster::Unlock(lockName, nameLength);

    switch (heldLocks.ReleaseOwn(lockName, nameLength)) {
        case HeldLocks::Released::Released:
            return Unlocked;
        case HeldLocks::Released::Abandoned:
            return ErrorAbandoned;
        case HeldLocks::Released::NotKept:
            break;  // not this thread's lock, as far as this process knows: ask the object
    }

    OpenedMutex opened(varno::platform::OpenNamedMutex(lockName));
    if (opened.get() == nullptr) return Unlocked;

    switch (varno::platform::WaitForMutex(opened.get(), varno::kWaitMs)) {
        case WaitOutcome::Acquired: {
            // Out of the table before the ownership goes: from then on another
            // thread of this process may take the lock and needs the slot for
            // a handle of its own.
            OpenedMutex held(heldLocks.Take(lockName, nameLength));
            // Give up every level of ownership: creation, each repeated Lock
            // and this wait, so a waiter elsewhere acquires at once.
            while (varno::platform::ReleaseMutexOnce(opened.get())) {
            }
            return Unlocked;
        }
        case WaitOutcome::Abandoned: {
            varno::platform::ReleaseMutexOnce(opened.get());
            // Told now: the handle an ended holder left for this has served.
            const OpenedMutex left(heldLocks.TakeLeft(lockName, nameLength));
            return ErrorAbandoned;
        }
        case WaitOutcome::TimedOut:
            return ErrorStillHeld;
        default:
            return Unlocked;
    }
}
