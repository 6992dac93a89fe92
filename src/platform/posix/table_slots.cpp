// Slots under the guard: the objects of a table, changed only while its
// guard is held, in the order object_table.h gives so that a process dying
// at any point leaves whole slots.
//
// Divisions:
// - The table's contents: holders' bits, publishing and freeing a slot,
//   forgetting processes that are gone, repair after a death in the guard.
// - The guard: a bounded wait for it, a stopped holder given up on, repair
//   before the guard is marked consistent.
// - Finding a slot: by name, a free one, whether an object still exists.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "platform/posix/named_objects.h"

namespace varno::platform::objects {

// --- The table's contents; every function here runs under its guard -------

namespace {

bool HasHolders(const ObjectSlot& slot) noexcept {
    for (std::uint32_t word : slot.holders) {
        if (word != 0) return true;
    }
    return false;
}

}  // namespace

void SetHolder(ObjectSlot& slot, std::uint32_t process, bool holds) noexcept {
    const std::uint32_t bit = 1u << (process % 32);
    std::uint32_t& word = slot.holders[process / 32];
    word = holds ? (word | bit) : (word & ~bit);
}

namespace {

bool IsHolder(const ObjectSlot& slot, std::uint32_t process) noexcept {
    return (slot.holders[process / 32] >> (process % 32) & 1u) != 0;
}

}  // namespace

void Publish(ObjectTable& shared, std::size_t slot, std::uint32_t entry) noexcept {
    std::atomic_ref(shared.index[slot]).store(entry, std::memory_order_release);
}

// An object nobody has a handle to is gone. A thread may still own its
// mutex (its handles closed while it owned it); the slot then waits in
// UnusedSlot until nobody does.
void FreeIfUnused(ObjectTable& shared, std::size_t slot) noexcept {
    if (!HasHolders(shared.slots[slot])) Publish(shared, slot, 0);
}

// The bits of a process that is gone: from every slot.
void ForgetProcess(ObjectTable& shared, std::uint32_t process) noexcept {
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] == 0 || !IsHolder(shared.slots[slot], process)) continue;
        SetHolder(shared.slots[slot], process, false);
        FreeIfUnused(shared, slot);
    }
    shared.processIds[process] = 0;
}

// Every process with a bit in some slot that is no longer registered, and
// every slot with no bit at all.
void ForgetDeadProcesses(const TableGuard&, Table& table) noexcept {
    ObjectTable& shared = *table.shared;
    std::uint32_t seen[kTableProcesses / 32]{};
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] == 0) continue;
        FreeIfUnused(shared, slot);
        for (std::size_t word = 0; word < std::size(seen); ++word) seen[word] |= shared.slots[slot].holders[word];
    }
    for (std::uint32_t process = 0; process < kTableProcesses; ++process) {
        if ((seen[process / 32] >> (process % 32) & 1u) != 0 && !ProcessAlive(table, process)) {
            ForgetProcess(shared, process);
        }
    }
}

// Whether a live slot is what a writer leaves: the name whole, its hash
// and index entry agreeing with it.
namespace {

bool WholeSlot(const ObjectTable& shared, std::size_t slot) noexcept {
    const ObjectSlot& object = shared.slots[slot];
    return object.length >= 1 && object.length <= kMaxLockNameUnits &&
           (object.kind == static_cast<std::uint32_t>(ObjectKind::Mutex) ||
            object.kind == static_cast<std::uint32_t>(ObjectKind::Other)) &&
           object.hash == posix::NameHash(object.name, object.length) &&
           posix::IndexEntry(object.hash) == shared.index[slot];
}

// After a process died holding the guard: whatever it left that is not a
// whole slot goes, and so do the bits of processes that are gone.
void Repair(const TableGuard& guard, Table& table) noexcept {
    ObjectTable& shared = *table.shared;
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] != 0 && !WholeSlot(shared, slot)) Publish(shared, slot, 0);
    }
    ForgetDeadProcesses(guard, table);
}

}  // namespace

// --- The guard ------------------------------------------------------------

namespace {

// How long a wait on a guard given up as stuck lasts: long enough for a
// thread that merely reuses the stuck owner's id to let go.
constexpr std::uint32_t kStuckGuardMs = 20;

// The guard whose last wait ran out, and the thread that held it then:
// under the tables lock. One call may need the guard more than once (an
// open, then a create, each perhaps mapping the table first); a second full
// wait for the same stopped holder would take it past its one wait.
struct StuckGuard {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t owner = 0;
};
StuckGuard stuckGuard;

bool KnownStuck(const Table& table, std::uint32_t owner) noexcept {
    return owner != 0 && stuckGuard.owner == owner && stuckGuard.device == table.device &&
           stuckGuard.inode == table.inode;
}

}  // namespace

TableGuard::TableGuard(Table& table, const timespec& deadline) noexcept : table_(table) {
    pthread_mutex_t* guard = &table.shared->guard;
    // Bounded: a process stopped while it holds the guard makes calls
    // fail rather than hang, and once one wait has run out for it the
    // others give up almost at once.
    const bool stuck = KnownStuck(table, posix::MutexOwnerThread(*guard));
    const int result = LockGuardMutex(guard, stuck ? Sooner(deadline, Deadline(kStuckGuardMs)) : deadline);
    if (result == ETIMEDOUT) {
        stuckGuard = {table.device, table.inode, posix::MutexOwnerThread(*guard)};
    } else if (stuckGuard.device == table.device && stuckGuard.inode == table.inode) {
        stuckGuard = {};
    }
    if (result == EOWNERDEAD) {
        // Repaired before it is marked consistent: dying in the repair
        // leaves the next one the same task.
        Repair(*this, table);
        pthread_mutex_consistent(guard);
    }
    held_ = result == 0 || result == EOWNERDEAD;
    retired_ = result == ENOTRECOVERABLE;
}

// --- Finding a slot -------------------------------------------------------

// Under the guard: the slot that holds name, or -1.
int FindSlot(const TableGuard&, const ObjectTable& shared, const Utf16* name, std::size_t length,
             std::uint64_t hash) noexcept {
    const std::uint32_t entry = posix::IndexEntry(hash);
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] != entry) continue;
        const ObjectSlot& object = shared.slots[slot];
        if (object.hash == hash && object.length == length &&
            std::memcmp(object.name, name, length * sizeof(Utf16)) == 0) {
            return static_cast<int>(slot);
        }
    }
    return -1;
}

// Under the guard: a slot to make an object in, or -1 when the table is
// full. A freed slot whose mutex a thread still owns (only damage leaves
// one) is never made over.
int UnusedSlot(const TableGuard&, const ObjectTable& shared) noexcept {
    for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
        if (shared.index[slot] == 0 && posix::MutexOwnerThread(shared.slots[slot].mutex) == 0)
            return static_cast<int>(slot);
    }
    return -1;
}

// Under the guard: whether the object in slot still has a handle anywhere.
// The bits of dead processes found on the way go, and the slot with them
// once none is left.
bool StillExists(const TableGuard&, Table& table, std::size_t slot) noexcept {
    ObjectTable& shared = *table.shared;
    ObjectSlot& object = shared.slots[slot];
    if (table.local[slot].handles > 0) return true;
    for (std::uint32_t word = 0; word < std::size(object.holders); ++word) {
        for (std::uint32_t bits = object.holders[word]; bits != 0; bits &= bits - 1) {
            const std::uint32_t process = word * 32 + static_cast<std::uint32_t>(__builtin_ctz(bits));
            if (ProcessAlive(table, process)) return true;
            SetHolder(object, process, false);
        }
    }
    FreeIfUnused(shared, slot);
    return false;
}

}  // namespace varno::platform::objects
