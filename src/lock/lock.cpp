// Acquire, Lock, Unlock, Fence and Check: the rules every call keeps, whichever backend
// holds the locks (backend.h): the caller and the lock name checked, the
// owner name cut, the wait, and the holder name handed back in the
// module-wide buffer. The local backend is the hot path and allocates
// nothing; the cluster's names are texts of its own.
//
// Divisions: the holder-name buffer; the names; the entry points.
#include <atomic>
#include <cstddef>

#include "cluster/cluster_lock.h"
#include "common/limits.h"
#include "common/utf16.h"
#include "lock/backend.h"
#include "lock/held_names.h"
#include "lock/local_backend.h"
#include "varno.h"

namespace varno::lock {
namespace {

constexpr std::size_t kHolderNameUnits = kMaxHolderNameUnits;

// --- The holder-name buffer -------------------------------------------------------

// What Lock hands back: the owner name it recorded or the holder's it read.
// One buffer for all threads of the process, so a thread may read another
// call's name in it; its units are stored as relaxed atomics so that calls
// on several threads at once are still well defined.
constinit Utf16 holderNameBuffer[kHolderNameUnits + 1]{};

static_assert(std::atomic_ref<Utf16>::is_always_lock_free);

void StoreUnit(std::size_t index, Utf16 unit) noexcept {
    std::atomic_ref<Utf16>(holderNameBuffer[index]).store(unit, std::memory_order_relaxed);
}

void HandBack(const Utf16* text, const Utf16** holderName) noexcept {
    std::size_t i = 0;
    for (; text[i] != 0; ++i) StoreUnit(i, text[i]);
    StoreUnit(i, 0);
    if (holderName != nullptr) *holderName = holderNameBuffer;
}

// --- The names ----------------------------------------------------------------------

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

// An owner name as it is recorded and handed back: at most kHolderNameUnits
// units, cut before a surrogate pair that would not fit whole. The caller's
// owner is cut so, and so is a name the cluster read, which another client
// may have written longer.
struct OwnerName {
    Utf16 units[kHolderNameUnits + 1]{};

    explicit OwnerName(const Utf16* name) noexcept {
        if (name == nullptr) return;
        std::size_t length = 0;
        while (length < kHolderNameUnits && name[length] != 0) ++length;
        Keep(name, length, name[length]);
    }

    OwnerName(const Utf16* name, std::size_t length) noexcept {
        const std::size_t kept = length < kHolderNameUnits ? length : kHolderNameUnits;
        Keep(name, kept, kept < length ? name[kept] : Utf16{0});
    }

private:
    void Keep(const Utf16* name, std::size_t length, Utf16 next) noexcept {
        if (length == kHolderNameUnits && IsHighSurrogate(name[length - 1]) && IsLowSurrogate(next)) --length;
        for (std::size_t i = 0; i < length; ++i) units[i] = name[i];
    }
};

// --- The entry points ---------------------------------------------------------------

enum class Backend { Local, Cluster };

Backend Selected() noexcept { return cluster::Selected() ? Backend::Cluster : Backend::Local; }

std::uint32_t ResultOf(Took took) noexcept {
    switch (took) {
        case Took::Taken:
            return LockTaken;
        case Took::HeldElsewhere:
            return LockHeldElsewhere;
        case Took::Failed:
            break;
    }
    return ErrorCreateFailed;
}

std::uint32_t ResultOf(Gave gave) noexcept {
    switch (gave) {
        case Gave::Released:
        case Gave::NothingHeld:
            return Unlocked;
        case Gave::Abandoned:
            return ErrorAbandoned;
        case Gave::StillHeld:
            return ErrorStillHeld;
        case Gave::Failed:
            break;
    }
    return ErrorCreateFailed;
}

std::uint32_t ResultOf(Holds holds) noexcept {
    switch (holds) {
        case Holds::Held:
            return LockHeld;
        case Holds::Lost:
            return ErrorLockLost;
        case Holds::NotHeld:
            return ErrorNotHeld;
        case Holds::Unknown:
            break;
    }
    return ErrorNotKnown;
}

Took TakeLocal(const Utf16* lockName, std::size_t length, const OwnerName& owner, std::uint32_t waitMs,
               const Utf16** holderName) noexcept {
    Utf16 recorded[kHolderNameUnits + 1];
    const Took took = TakeLocalLock(lockName, length, owner.units, waitMs, recorded);
    if (took == Took::Taken) HandBack(owner.units, holderName);
    if (took == Took::HeldElsewhere) HandBack(recorded, holderName);
    return took;
}

Took TakeCluster(const Utf16* lockName, std::size_t length, const OwnerName& owner, std::uint32_t waitMs,
                 const Utf16** holderName) noexcept {
    // A caller that asks for no holder's name spares the round trip that
    // reads it.
    ClusterText holder;
    const Took took = TakeClusterLock(ClusterText(lockName, length), ClusterText(owner.units), waitMs,
                                      holderName != nullptr ? &holder : nullptr);
    if (took == Took::Taken) HandBack(owner.units, holderName);
    if (took == Took::HeldElsewhere && holderName != nullptr) {
        HandBack(OwnerName(holder.data(), holder.size()).units, holderName);
    }
    return took;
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
    switch (Selected()) {
        case Backend::Local:
            return ResultOf(TakeLocal(lockName, nameLength, owner, waitMs, holderName));
        case Backend::Cluster:
            return ResultOf(TakeCluster(lockName, nameLength, owner, waitMs, holderName));
    }
    return ErrorCreateFailed;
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
    switch (Selected()) {
        case Backend::Local:
            return ResultOf(GiveUpLocalLock(lockName, nameLength));
        case Backend::Cluster:
            return ResultOf(GiveUpClusterLock(ClusterText(lockName, nameLength)));
    }
    return ErrorCreateFailed;
}

// The local backend's locks give no token: a named mutex is never lost
// while its thread lives, so there is no stale holder to fence off, and
// the processes of one user share no counter that could rise per name.
extern "C" VARNO_API std::uint32_t VARNO_CALL Fence(std::uint32_t caller, const VarnoChar* lockName,
                                                    std::uint64_t* token) {
    if (caller == 0) return ErrorNoCaller;
    if (token != nullptr) *token = 0;
    const std::size_t nameLength = LockNameLength(lockName);
    if (nameLength == 0) return ErrorNotHeld;
    switch (Selected()) {
        case Backend::Local:
            return HoldsLocalLock(lockName, nameLength) == Holds::Held ? ErrorNoToken : ErrorNotHeld;
        case Backend::Cluster: {
            const HoldOf held = ClusterHoldOf(ClusterText(lockName, nameLength), false);
            if (held.holds == Holds::Held && token != nullptr) *token = static_cast<std::uint64_t>(held.token);
            return ResultOf(held.holds);
        }
    }
    return ErrorNotHeld;
}

extern "C" VARNO_API std::uint32_t VARNO_CALL Check(std::uint32_t caller, const VarnoChar* lockName) {
    if (caller == 0) return ErrorNoCaller;
    const std::size_t nameLength = LockNameLength(lockName);
    if (nameLength == 0) return ErrorNotHeld;
    switch (Selected()) {
        case Backend::Local:
            return ResultOf(HoldsLocalLock(lockName, nameLength));
        case Backend::Cluster:
            return ResultOf(ClusterHoldOf(ClusterText(lockName, nameLength), true).holds);
    }
    return ErrorNotHeld;
}
