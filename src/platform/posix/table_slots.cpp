// Slots under the guard: the objects of a table, changed only while its
// guard is held, in the order object_table.h gives so that a process dying
// at any point leaves whole slots.
//
// Divisions:
// - Holders: the processes with a handle to an object, a few named in its
//   slot and the rest with a word of it in the claims file.
// - Names: room for them in a segment's names.
// - The table's contents: publishing and freeing a slot, forgetting
//   processes that are gone.
// - Repair after a death in the guard: slots that are not whole go, and
//   what is derived from the live ones is made anew.
// - The guard: a bounded wait for it, a stopped holder given up on, repair
//   before the guard is marked consistent.
// - Finding a slot: by name, an unused one, whether an object still exists.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {

using posix::systemCalls;

// --- Holders; every function here runs under the guard -------------------------

namespace {

ObjectSegment& SegmentOf(const Table& table, std::size_t slot) noexcept {
    return *table.segments[slot / kSegmentSlots].shared;
}

// Whether a process beyond those the slot names has a handle: a word of the
// slot's in the claims file (object_table.h) names another registration that
// counts.
bool OverflowHeld(const Table& table, std::size_t slot) noexcept { return HeldBeyondElsewhere(table, slot); }

bool HasHolders(const Table& table, std::size_t slot) noexcept {
    ObjectSlot& object = SharedSlot(table, slot);
    for (std::uint16_t holder : object.holders) {
        if (holder != 0) return true;
    }
    if (object.overflow == 0) return false;
    if (OverflowHeld(table, slot)) return true;
    object.overflow = 0;
    return false;
}

}  // namespace

bool AddHolder(Table& table, std::size_t slot) noexcept {
    ObjectSlot& object = SharedSlot(table, slot);
    for (std::uint16_t& holder : object.holders) {
        if (holder == 0) {
            holder = static_cast<std::uint16_t>(table.process + 1);
            return true;
        }
    }
    // Beside the other holders beyond the slot's own; it stops counting
    // however this process ends, with its registration.
    if (!HoldBeyond(table, slot)) return false;
    object.overflow = 1;
    LocalSlotOf(table, slot).overflowHolder = true;
    return true;
}

void RemoveHolder(Table& table, std::size_t slot) noexcept {
    LocalSlot& local = LocalSlotOf(table, slot);
    if (local.overflowHolder) {
        local.overflowHolder = false;
        StopHoldingBeyond(table, slot);
        return;
    }
    for (std::uint16_t& holder : SharedSlot(table, slot).holders) {
        if (holder == table.process + 1) holder = 0;
    }
}

// --- Names ---------------------------------------------------------------------

namespace {

bool GranuleUsed(const ObjectSegment& segment, std::size_t granule) noexcept {
    return (segment.nameMap[granule / 64] >> (granule % 64) & 1u) != 0;
}

void MarkGranules(ObjectSegment& segment, std::size_t first, std::size_t count, bool used) noexcept {
    for (std::size_t granule = first; granule < first + count; ++granule) {
        const std::uint64_t bit = std::uint64_t{1} << (granule % 64);
        std::uint64_t& word = segment.nameMap[granule / 64];
        word = used ? (word | bit) : (word & ~bit);
    }
}

// The first of count free granules in a row, from the segment's hint on
// and then from the start; -1 when there are none.
long FindGranules(const ObjectSegment& segment, std::size_t count) noexcept {
    const std::size_t hint = segment.nameHint < posix::kSegmentNameGranules ? segment.nameHint : 0;
    for (std::size_t start : {hint, std::size_t{0}}) {
        std::size_t run = 0;
        for (std::size_t granule = start; granule < posix::kSegmentNameGranules; ++granule) {
            if (GranuleUsed(segment, granule)) {
                run = 0;
                continue;
            }
            if (++run == count) return static_cast<long>(granule + 1 - count);
        }
    }
    return -1;
}

void FreeName(ObjectSegment& segment, const ObjectSlot& object) noexcept {
    if (posix::SlotName(segment, object) == nullptr) return;
    const std::size_t count = posix::NameGranules(object.length);
    MarkGranules(segment, object.nameAt, count, false);
    segment.usedGranules -= static_cast<std::uint32_t>(count);
    if (object.nameAt < segment.nameHint) segment.nameHint = object.nameAt;
}

}  // namespace

// --- The table's contents -----------------------------------------------------

void Publish(Table& table, std::size_t slot, std::uint32_t entry) noexcept {
    ObjectSegment& segment = SegmentOf(table, slot);
    ObjectSlot& object = segment.slots[slot % kSegmentSlots];
    std::uint32_t& bucket = segment.buckets[posix::BucketOf(entry)];
    object.next = bucket;
    bucket = static_cast<std::uint32_t>(slot % kSegmentSlots + 1);
    ++segment.used;
    std::atomic_ref(object.entry).store(entry, std::memory_order_release);
}

namespace {

// Cleared first: a slot whose entry is 0 is free whatever else is left.
void FreeSlot(Table& table, std::size_t slot) noexcept {
    ObjectSegment& segment = SegmentOf(table, slot);
    const std::size_t at = slot % kSegmentSlots;
    ObjectSlot& object = segment.slots[at];
    const std::uint32_t entry = object.entry;
    std::atomic_ref(object.entry).store(0, std::memory_order_release);
    --segment.used;
    // Off its chain, at most a segment's worth of steps on a damaged one.
    std::uint32_t* link = &segment.buckets[posix::BucketOf(entry)];
    for (std::size_t step = 0; *link != 0 && *link <= kSegmentSlots && step < kSegmentSlots; ++step) {
        if (*link == at + 1) {
            *link = object.next;
            break;
        }
        link = &segment.slots[*link - 1].next;
    }
    object.next = 0;
    // Owned still (its handles closed while a thread owned it): the slot
    // stays as it was, name and all, until nobody owns it.
    if (posix::MutexOwnerThread(object.mutex) != 0) {
        object.nameKept = 1;
    } else {
        FreeName(segment, object);
    }
    if (at < segment.slotHint) segment.slotHint = static_cast<std::uint32_t>(at);
}

}  // namespace

// An object nobody has a handle to is gone. A thread may still own its
// mutex (its handles closed while it owned it); the slot then waits in
// UnusedSlot until nobody does.
void FreeIfUnused(Table& table, std::size_t slot) noexcept {
    if (SharedSlot(table, slot).entry != 0 && !HasHolders(table, slot)) FreeSlot(table, slot);
}

// What a process that is gone left under its number: from every slot.
void ForgetProcess(Table& table, std::uint32_t process) noexcept {
    for (std::size_t index = 0; index < table.segmentCount; ++index) {
        ObjectSegment& segment = *table.segments[index].shared;
        if (segment.used == 0) continue;
        for (std::size_t at = 0; at < kSegmentSlots; ++at) {
            ObjectSlot& object = segment.slots[at];
            if (object.entry == 0) continue;
            bool held = false;
            for (std::uint16_t& holder : object.holders) {
                if (holder == process + 1) {
                    holder = 0;
                    held = true;
                }
            }
            if (held) FreeIfUnused(table, index * kSegmentSlots + at);
        }
    }
    table.shared->processIds[process] = 0;
}

// Every process named in some slot that is no longer registered, and every
// slot with no holder at all.
void ForgetDeadProcesses(const TableGuard&, Table& table) noexcept {
    std::uint32_t seen[kTableProcesses / 32]{};
    for (std::size_t index = 0; index < table.segmentCount; ++index) {
        const ObjectSegment& segment = *table.segments[index].shared;
        if (segment.used == 0) continue;
        for (std::size_t at = 0; at < kSegmentSlots; ++at) {
            const ObjectSlot& object = segment.slots[at];
            if (object.entry == 0) continue;
            FreeIfUnused(table, index * kSegmentSlots + at);
            for (std::uint16_t holder : object.holders) {
                if (holder != 0 && holder <= kTableProcesses) seen[(holder - 1) / 32] |= 1u << ((holder - 1) % 32);
            }
        }
    }
    for (std::uint32_t process = 0; process < kTableProcesses; ++process) {
        if ((seen[process / 32] >> (process % 32) & 1u) != 0 && !ProcessAlive(table, process)) {
            ForgetProcess(table, process);
        }
    }
}

// --- Repair -------------------------------------------------------------------

namespace {

// Whether a live slot is what a writer leaves: the name whole in its
// segment's names, the entry agreeing with it.
bool WholeSlot(const ObjectSegment& segment, const ObjectSlot& object) noexcept {
    const Utf16* name = posix::SlotName(segment, object);
    return name != nullptr &&
           (object.kind == static_cast<std::uint32_t>(ObjectKind::Mutex) ||
            object.kind == static_cast<std::uint32_t>(ObjectKind::Other)) &&
           posix::IndexEntry(posix::NameHash(name, object.length)) == object.entry;
}

// The buckets, the map of names and the counts of a segment, from its
// live slots; a slot whose name overlaps another's (only damage makes one)
// goes.
void RebuildSegment(ObjectSegment& segment) noexcept {
    std::memset(segment.buckets, 0, sizeof segment.buckets);
    std::memset(segment.nameMap, 0, sizeof segment.nameMap);
    segment.used = 0;
    segment.usedGranules = 0;
    segment.slotHint = 0;
    segment.nameHint = 0;
    for (std::size_t at = 0; at < kSegmentSlots; ++at) {
        ObjectSlot& object = segment.slots[at];
        object.nameKept = 0;  // the room of names kept is made over with the rest
        if (object.entry == 0) continue;
        const std::size_t count = posix::NameGranules(object.length);
        bool overlaps = false;
        for (std::size_t granule = object.nameAt; granule < object.nameAt + count; ++granule) {
            overlaps = overlaps || GranuleUsed(segment, granule);
        }
        if (overlaps) {
            std::atomic_ref(object.entry).store(0, std::memory_order_release);
            continue;
        }
        MarkGranules(segment, object.nameAt, count, true);
        segment.usedGranules += static_cast<std::uint32_t>(count);
        std::uint32_t& bucket = segment.buckets[posix::BucketOf(object.entry)];
        object.next = bucket;
        bucket = static_cast<std::uint32_t>(at + 1);
        ++segment.used;
    }
}

// After a process died holding the guard: whatever it left that is not a
// whole slot goes, what is derived from the slots is made anew, the
// header's size is the file's again (a grower may have died between the
// two), and the holders that are gone go too.
void Repair(const TableGuard& guard, Table& table) noexcept {
    for (std::size_t index = 0; index < table.segmentCount; ++index) {
        ObjectSegment& segment = *table.segments[index].shared;
        for (ObjectSlot& object : segment.slots) {
            if (object.entry != 0 && !WholeSlot(segment, object)) {
                std::atomic_ref(object.entry).store(0, std::memory_order_release);
            }
        }
        RebuildSegment(segment);
    }
    struct stat info {};
    if (systemCalls.fstat(table.file, &info) == 0 &&
        posix::SegmentsOfSize(static_cast<std::uint64_t>(info.st_size)) != 0) {
        std::atomic_ref(table.shared->size).store(static_cast<std::uint32_t>(info.st_size));
    }
    ForgetDeadProcesses(guard, table);
}

}  // namespace

// --- The guard ------------------------------------------------------------

namespace {

// How long a wait on a guard given up as stuck lasts: long enough for a
// thread that merely reuses the stuck owner's id to let go. Also how long a
// guard must have stood with one owner before that owner, gone, is taken
// for dead.
constexpr std::uint32_t kStuckGuardMs = 20;

// The guard whose last wait ran out, the thread that held it then, and
// since when it was seen to: under the tables lock. One call may need the
// guard more than once (an open, then a create, each perhaps mapping the
// table first); a second full wait for the same stopped holder would take
// it past its one wait.
struct StuckGuard {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t owner = 0;
    timespec since{};
};
StuckGuard stuckGuard;

bool KnownStuck(const Table& table, std::uint32_t owner) noexcept {
    return owner != 0 && stuckGuard.owner == owner && stuckGuard.device == table.device &&
           stuckGuard.inode == table.inode;
}

// Whether no thread of that id lives: /proc names every thread by its id.
// A /proc that does not answer for this process itself tells nothing.
bool ThreadGone(std::uint32_t thread) noexcept {
    struct stat info {};
    if (systemCalls.fstatat(AT_FDCWD, "/proc/self", &info, 0) != 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/", thread);
    return systemCalls.fstatat(AT_FDCWD, path, &info, 0) != 0 && errno == ENOENT;
}

// A guard whose owner ended without the kernel marking it abandoned (its
// list of robust mutexes ran through memory that was gone by then, say a
// truncated table): marked so now, as the kernel would have, so that the
// next lock repairs the table. Only while the word still names that owner.
bool MarkOwnerDead(pthread_mutex_t* guard, std::uint32_t owner) noexcept {
    std::atomic_ref<int> word(guard->__data.__lock);
    int seen = word.load();
    if ((static_cast<std::uint32_t>(seen) & posix::kFutexOwnerMask) != owner) return false;
    const int waiters = seen & static_cast<int>(FUTEX_WAITERS);
    if (!word.compare_exchange_strong(seen, static_cast<int>(posix::kFutexOwnerDied) | waiters)) return false;
    systemCalls.futex(reinterpret_cast<std::uint32_t*>(&guard->__data.__lock), FUTEX_WAKE_BITSET,
                      FUTEX_BITSET_MATCH_ANY, nullptr, 0);
    return true;
}

// After a death in the guard the file may be shorter than the segments this
// process maps (truncated by hand, which may be what killed the holder):
// given back its length first, as zeros, so that nothing touched here or by
// the other processes that map them ends in SIGBUS. Zeros are free slots.
void RestoreLength(Table& table) noexcept {
    struct stat info {};
    if (systemCalls.fstat(table.file, &info) != 0) return;
    const std::size_t needed = posix::TableFileBytes(table.segmentCount);
    const auto size = static_cast<std::size_t>(info.st_size < 0 ? 0 : info.st_size);
    if (size < needed) AllocateBlocks(table.file, static_cast<off_t>(size), needed - size, true);
}

}  // namespace

TableGuard::TableGuard(Table& table, const timespec& deadline) noexcept : table_(table) {
    pthread_mutex_t* guard = &table.shared->guard;
    // Bounded: a process stopped while it holds the guard makes calls
    // fail rather than hang, and once one wait has run out for it the
    // others give up almost at once.
    const timespec began = Deadline(0);
    const std::uint32_t ownerBefore = posix::MutexOwnerThread(*guard);
    const bool stuck = KnownStuck(table, ownerBefore);
    int result = LockGuardMutex(guard, stuck ? Sooner(deadline, Deadline(kStuckGuardMs)) : deadline);
    if (result == ETIMEDOUT) {
        const std::uint32_t owner = posix::MutexOwnerThread(*guard);
        if (!KnownStuck(table, owner)) {
            stuckGuard = {table.device, table.inode, owner, owner == ownerBefore ? began : Deadline(0)};
        }
        // One owner all along, for longer than any holder keeps the guard,
        // and no thread of its id lives: it ended owning the guard.
        timespec settled = stuckGuard.since;
        settled.tv_nsec += static_cast<long>(kStuckGuardMs) * 1'000'000L;
        if (settled.tv_nsec >= 1'000'000'000L) {
            settled.tv_sec += 1;
            settled.tv_nsec -= 1'000'000'000L;
        }
        if (owner != 0 && Passed(settled) && ThreadGone(owner) && MarkOwnerDead(guard, owner)) {
            stuckGuard = {};
            result = LockGuardMutex(guard, Deadline(kStuckGuardMs));
        }
    } else if (stuckGuard.device == table.device && stuckGuard.inode == table.inode) {
        stuckGuard = {};
    }
    held_ = result == 0 || result == EOWNERDEAD;
    retired_ = result == ENOTRECOVERABLE;
    if (result == EOWNERDEAD) RestoreLength(table);
    // Segments another process added since this one last held the guard.
    if (held_) complete_ = MeetSegments(table);
    if (result == EOWNERDEAD) {
        // Repaired before it is marked consistent: dying in the repair
        // leaves the next one the same task. Segments this process could
        // not map are left to the next process that can.
        Repair(*this, table);
        pthread_mutex_consistent(guard);
    }
}

// --- Finding a slot -------------------------------------------------------

// Under the guard: the slot that holds name, or -1. A chain is followed for
// at most a segment's worth of steps, so that a damaged one ends.
int FindSlot(const TableGuard&, const Table& table, const Utf16* name, std::size_t length,
             std::uint64_t hash) noexcept {
    const std::uint32_t entry = posix::IndexEntry(hash);
    for (std::size_t index = 0; index < table.segmentCount; ++index) {
        const ObjectSegment& segment = *table.segments[index].shared;
        if (segment.used == 0) continue;
        std::uint32_t link = segment.buckets[posix::BucketOf(entry)];
        for (std::size_t step = 0; link != 0 && link <= kSegmentSlots && step < kSegmentSlots; ++step) {
            const ObjectSlot& object = segment.slots[link - 1];
            if (object.entry == entry && object.length == length) {
                const Utf16* stored = posix::SlotName(segment, object);
                if (stored != nullptr && std::memcmp(stored, name, length * sizeof(Utf16)) == 0) {
                    return static_cast<int>(index * kSegmentSlots + link - 1);
                }
            }
            link = object.next;
        }
    }
    return -1;
}

// Under the guard: a slot to make an object in, its name written, or -1
// when no mapped segment has room for both. A freed slot whose mutex a
// thread still owns (only damage leaves one) is never made over; the hint
// stays before it, so that it serves again once nobody owns it.
int UnusedSlot(const TableGuard&, Table& table, const Utf16* name, std::size_t length) noexcept {
    const std::size_t granules = posix::NameGranules(length);
    for (std::size_t index = 0; index < table.segmentCount; ++index) {
        ObjectSegment& segment = *table.segments[index].shared;
        if (segment.used >= kSegmentSlots || segment.usedGranules + granules > posix::kSegmentNameGranules) continue;
        std::size_t at = segment.slotHint < kSegmentSlots ? segment.slotHint : 0;
        bool hintMoves = true;
        for (; at < kSegmentSlots; ++at) {
            const ObjectSlot& object = segment.slots[at];
            if (object.entry == 0 && posix::MutexOwnerThread(object.mutex) == 0) break;
            if (object.entry == 0) hintMoves = false;
            if (hintMoves) segment.slotHint = static_cast<std::uint32_t>(at + 1);
        }
        if (at == kSegmentSlots) continue;
        ObjectSlot& object = segment.slots[at];
        if (object.nameKept != 0) {
            object.nameKept = 0;
            FreeName(segment, object);
        }
        const long first = FindGranules(segment, granules);
        if (first < 0) continue;
        MarkGranules(segment, static_cast<std::size_t>(first), granules, true);
        segment.usedGranules += static_cast<std::uint32_t>(granules);
        segment.nameHint = static_cast<std::uint32_t>(static_cast<std::size_t>(first) + granules);
        object.nameAt = static_cast<std::uint32_t>(first);
        object.length = static_cast<std::uint32_t>(length);
        std::memcpy(segment.names + static_cast<std::size_t>(first) * posix::kNameGranuleUnits, name,
                    length * sizeof(Utf16));
        if (hintMoves) segment.slotHint = static_cast<std::uint32_t>(at + 1);
        return static_cast<int>(index * kSegmentSlots + at);
    }
    return -1;
}

void DropUnpublished(Table& table, std::size_t slot) noexcept {
    ObjectSegment& segment = SegmentOf(table, slot);
    FreeName(segment, segment.slots[slot % kSegmentSlots]);
    if (slot % kSegmentSlots < segment.slotHint) segment.slotHint = static_cast<std::uint32_t>(slot % kSegmentSlots);
}

// Under the guard: whether the object in slot still has a handle anywhere.
// The holders found dead on the way go, and the slot with them once none
// is left.
bool StillExists(const TableGuard&, Table& table, std::size_t slot) noexcept {
    ObjectSlot& object = SharedSlot(table, slot);
    if (LocalSlotOf(table, slot).handles > 0) return true;
    for (std::uint16_t& holder : object.holders) {
        if (holder == 0) continue;
        if (holder <= kTableProcesses && ProcessAlive(table, holder - 1u)) return true;
        holder = 0;
    }
    FreeIfUnused(table, slot);
    return object.entry != 0;
}

}  // namespace varno::platform::objects
