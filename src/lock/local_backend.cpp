// Divisions: taking and recording; giving up; asking.
#include "lock/local_backend.h"

#include <algorithm>

#include "lock/held_locks.h"
#include "store/holder_store.h"

namespace varno::lock {
namespace {

using platform::WaitOutcome;
using OpenedMutex = platform::UniqueMutex;

static_assert(store::kMaxNameUnits == kMaxHolderNameUnits);

constinit HeldLocks heldLocks;

// Registered as the library loads, before any thread can take a lock: a
// fork at any time after finds the table's steps ready.
struct WatchForksAtLoad {
    WatchForksAtLoad() noexcept { heldLocks.WatchForks(); }
};
const WatchForksAtLoad watchForksAtLoad;

// --- Taking and recording ---------------------------------------------------------

// Records owner as the holder of lockName, or at least leaves no other name
// recorded: false when neither can be done, so that a contender would be
// told a former holder's name.
bool Record(const Utf16* lockName, const Utf16* owner) noexcept {
    return store::WriteHolderName(lockName, owner) == platform::kSuccess ||
           store::RemoveHolderName(lockName) == platform::kSuccess;
}

void GiveBack(MutexHandle handle, int acquisitions) noexcept {
    for (int i = 0; i < acquisitions; ++i) platform::ReleaseMutexOnce(handle);
}

// The calling thread owns the mutex `acquisitions` times more than before
// the call: keep a handle to it for the lock's lifetime, then record the
// owner.
Took BecomeHolder(const Utf16* lockName, std::size_t nameLength, OpenedMutex& mutex, int acquisitions,
                  const Utf16* owner) noexcept {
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
            return Took::Failed;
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
        return Took::Failed;
    }
    return Took::Taken;
}

// A wait without end is a wait that is begun again: a platform's timed wait
// may count its time in a type that ends (on Linux the deadline's 49 days).
WaitOutcome WaitUpTo(MutexHandle handle, std::uint32_t waitMs) noexcept {
    WaitOutcome outcome = platform::WaitForMutex(handle, waitMs);
    while (outcome == WaitOutcome::TimedOut && waitMs == kWaitForever) outcome = platform::WaitForMutex(handle, waitMs);
    return outcome;
}

Took AcquireOrReportHolder(const Utf16* lockName, std::size_t nameLength, OpenedMutex& mutex, const Utf16* owner,
                           std::uint32_t waitMs, Utf16 (&holder)[kMaxHolderNameUnits + 1]) noexcept {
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
            return BecomeHolder(lockName, nameLength, mutex, acquisitions + 1, owner);
        case WaitOutcome::TimedOut:
            std::fill(std::begin(holder), std::end(holder), Utf16{0});
            store::ReadHolderName(lockName, holder);
            return Took::HeldElsewhere;
        default:
            // A failed wait took nothing: never report the lock as taken.
            return Took::Failed;
    }
}

}  // namespace

Took TakeLocalLock(const Utf16* lockName, std::size_t length, const Utf16* owner, std::uint32_t waitMs,
                   Utf16 (&holder)[kMaxHolderNameUnits + 1]) noexcept {
    // The namespace is waited for within the call's wait too: a wait of no
    // time answers at once.
    const platform::OpenWaitScope bounded(waitMs);
    OpenedMutex opened(platform::OpenNamedMutex(lockName));
    if (opened.get() != nullptr) return AcquireOrReportHolder(lockName, length, opened, owner, waitMs, holder);

    const platform::CreatedMutex created = platform::CreateNamedMutex(lockName);
    OpenedMutex mutex(created.handle);
    if (mutex.get() == nullptr) return Took::Failed;
    // Another creator came first: its object is not ours until a wait says so.
    if (created.existed) return AcquireOrReportHolder(lockName, length, mutex, owner, waitMs, holder);
    return BecomeHolder(lockName, length, mutex, 1, owner);
}

// --- Giving up ----------------------------------------------------------------------

Gave GiveUpLocalLock(const Utf16* lockName, std::size_t length) noexcept {
    switch (heldLocks.ReleaseOwn(lockName, length)) {
        case HeldLocks::Released::Released:
            return Gave::Released;
        case HeldLocks::Released::Abandoned:
            return Gave::Abandoned;
        case HeldLocks::Released::NotKept:
            break;  // not this thread's lock, as far as this process knows: ask the object
    }

    OpenedMutex opened(platform::OpenNamedMutex(lockName));
    if (opened.get() == nullptr) return Gave::NothingHeld;

    switch (platform::WaitForMutex(opened.get(), kWaitMs)) {
        case WaitOutcome::Acquired: {
            // Out of the table before the ownership goes: from then on another
            // thread of this process may take the lock and needs the slot for
            // a handle of its own.
            OpenedMutex held(heldLocks.Take(lockName, length));
            GiveUpEveryLevel(opened.get());
            return Gave::Released;
        }
        case WaitOutcome::Abandoned: {
            platform::ReleaseMutexOnce(opened.get());
            // Told now: the handle an ended holder left for this has served.
            const OpenedMutex left(heldLocks.TakeLeft(lockName, length));
            return Gave::Abandoned;
        }
        case WaitOutcome::TimedOut:
            return Gave::StillHeld;
        default:
            return Gave::NothingHeld;
    }
}

// --- Asking --------------------------------------------------------------------------

Holds HoldsLocalLock(const Utf16* lockName, std::size_t length) noexcept {
    return heldLocks.Owns(lockName, length) ? Holds::Held : Holds::NotHeld;
}

}  // namespace varno::lock
