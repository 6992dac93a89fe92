// The layout of a namespace's object table: one file in the namespace
// folder, mapped shared by every process of the user that opens a named
// object there: a header, then segments of slots added at its end as the
// objects outgrow them. The units of named_objects.h are its only writers;
// the tests read it to damage it on purpose.
//
// A slot is live while its entry is not zero. Every change made under the
// guard is ordered so that a writer dying at any point leaves a table whose
// live slots are whole: a slot and its name are written in full before its
// entry is set, and freed by clearing its entry first. What is derived from
// the live slots (each segment's buckets, its map of names, its counts) is
// rebuilt by the repair that follows a death in the guard.
//
// A segment is added by giving the file its blocks first (so that a full
// file system is an error, never SIGBUS), then counting it in the header:
// all zeros is an empty segment, so nothing of it is written before it is
// counted. A process that has mapped fewer segments than the header counts
// maps the others when it next holds the guard.
//
// Outside the table, in the kernel's record of byte-range locks, each
// process holds one byte of the table's file for its registration (released
// by the kernel when the process dies, however it dies). Nothing else goes
// there: the kernel looks through a file's whole record at each call, so
// that a lock for each name held would make every call cost more with each
// name.
//
// In the claims file beside the table (ClaimsHeader below), apart from it so
// that damage to the table cannot take them away, each process has a word
// naming its registration for each name a thread of it owns (its claim),
// and one for each object it has a handle to beyond the slot's few holders.
// A wait that acquires a mutex whose name another live registration claims
// reports a failure, never a lock taken. A word costs a few loads of a hash
// of fixed size, however many names are held; a registration is looked up
// in the kernel's record only for a word of another process, the one
// record that grows, with the processes rather than the names.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/fnv.h"
#include "common/limits.h"
#include "platform/platform.h"

namespace varno::platform::posix {

inline constexpr char kTableFileName[] = ".objects";
// A file beside it for the claims on names (ClaimsHeader below) and the
// holders beyond a slot's own.
inline constexpr char kClaimsFileName[] = ".claims";
inline constexpr std::uint32_t kTableMagic = 0x4F54'5256;  // "VRTO"
// 2: room for 4,096 processes (256 in 1); 3: a line of waiters per slot;
// 4: segments added as needed, names kept apart at their own length; 5: a
// place in the line for each ticket out; 6: claims as words of the claims
// file rather than its bytes' locks, which a build of 5 would not see.
inline constexpr std::uint32_t kTableVersion = 6;

// The capacity of one namespace: processes that have a handle in it at once
// (a process gives its registration back with its last handle), and slots:
// kSegmentSlots a segment, up to kMaxSegments segments, as far as the
// folder's file system has room for them.
inline constexpr std::size_t kTableProcesses = 4096;
inline constexpr std::size_t kSegmentSlots = 4096;
inline constexpr std::size_t kMaxSegments = 256;

// Names lie in a segment's own store, in granules of four units: on
// average sixteen units a slot, so that a segment of long names only fills
// sooner.
inline constexpr std::size_t kNameGranuleUnits = 4;
inline constexpr std::size_t kSegmentNameGranules = kSegmentSlots * 4;

// Tickets out at once in a slot's line of waiters.
inline constexpr std::size_t kLinePlaces = 32;

// A ticket's place in the line: the ticket's tag ((ticket / kLinePlaces) &
// 0xFF) in the top byte, so that a place still showing an earlier ticket
// tells nothing of this one, and its state below: kPlaceWaiting while its
// waiter waits, kPlaceLeft once given up, else the coarse monotonic clock
// (milliseconds, 24 bits) until which it is kept for a waiter whose wait ran
// out.
inline constexpr std::uint32_t kPlaceWaiting = 0;
inline constexpr std::uint32_t kPlaceLeft = 1;
inline constexpr std::uint32_t kPlaceStateMask = 0x00FF'FFFF;
inline constexpr std::uint32_t PlaceTag(std::uint32_t ticket) noexcept {
    return ((ticket / kLinePlaces) & 0xFFu) << 24;
}

// Holders a slot names itself; further processes with a handle have a word
// of the slot's in the claims file instead (HolderKey).
inline constexpr std::size_t kInlineHolders = 4;

enum class ObjectKind : std::uint32_t { Mutex = 1, Other = 2 };

struct ObjectSlot {
    // IndexEntry of the name's hash while the slot is live, else 0.
    std::uint32_t entry;
    // The next slot (its number in the segment, + 1) in its bucket's
    // chain; 0 ends the chain.
    std::uint32_t next;
    std::uint32_t kind;  // an ObjectKind
    std::uint32_t length;
    std::uint32_t nameAt;  // its first granule in the segment's names
    // Registration number + 1 of processes that have a handle to it; 0 is
    // none. overflow: set while others may hold the slot's byte.
    std::uint16_t holders[kInlineHolders];
    std::uint16_t overflow;
    // Set while the slot is free but its mutex still owned: its name keeps
    // its room until the slot is made over.
    std::uint16_t nameKept;
    // Set, under the mutex, by a wait that was told the mutex was abandoned
    // but could not take it after all: the next owner is told instead.
    std::uint32_t abandoned;
    // The line of waiters, beside the mutex, which is not fair by itself: a
    // wait that finds the mutex taken takes the next ticket and locks the
    // mutex once serving reaches it; a release moves serving on. At most
    // kLinePlaces tickets are out at once (further waiters wait for room,
    // out of line), so that each has a place of its own in places[ticket %
    // kLinePlaces]: a ticket whose wait ran out keeps its place there for
    // the return grace (LinePlace below), and one not taken again by then
    // is skipped; one whose holder died is skipped once the line stalls
    // with the mutex free. A newcomer takes a free mutex at once, unless the
    // head of the line has waited its turn too long (starving set): then
    // the mutex goes to the head. Mutual exclusion is the mutex's alone: the
    // line orders.
    std::uint32_t nextTicket;
    std::uint32_t serving;
    std::uint32_t starving;
    std::uint32_t places[kLinePlaces];
    pthread_mutex_t mutex;  // robust, recursive, process-shared
};

struct ObjectSegment {
    // Derived from its live slots (rebuilt by a repair): how many there are,
    // the granules their names take, where the next search for an unused
    // slot and for room for a name begins.
    std::uint32_t used;
    std::uint32_t usedGranules;
    std::uint32_t slotHint;
    std::uint32_t nameHint;
    std::uint32_t reserved[12];
    // The first slot (+ 1) of each bucket's chain, by BucketOf(entry).
    std::uint32_t buckets[kSegmentSlots];
    // One bit per granule of names that a live slot's name takes.
    std::uint64_t nameMap[kSegmentNameGranules / 64];
    ObjectSlot slots[kSegmentSlots];
    Utf16 names[kSegmentNameGranules * kNameGranuleUnits];
};

// The file's first part; its segments follow it.
struct ObjectTable {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;       // the file's size: a build of another layout tells a table from damage by it
    std::uint32_t slotCount;  // kSegmentSlots
    std::uint32_t processCount;
    // The segments whose blocks are given and that every process is to map.
    std::uint32_t segmentCount;
    pthread_mutex_t guard;  // robust, process-shared; held for every change
    // Each process's id while it is registered, as a hint for sweeps: who
    // is registered is the kernel's record, not this.
    std::uint32_t processIds[kTableProcesses];
    // The claims file the table's processes hold their bytes in, recorded by
    // the first to open it: a process that finds another file at its name,
    // or none, while others are registered must not look for their bytes
    // there (it would find none, and free what they hold).
    std::uint64_t claimsDevice;
    std::uint64_t claimsInode;
};

inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::size_t PageRound(std::size_t bytes) noexcept {
    return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}
inline constexpr std::size_t kHeaderBytes = PageRound(sizeof(ObjectTable));
inline constexpr std::size_t kSegmentBytes = PageRound(sizeof(ObjectSegment));

inline constexpr off_t SegmentOffset(std::size_t segment) noexcept {
    return static_cast<off_t>(kHeaderBytes + segment * kSegmentBytes);
}
// The size of a table file of that many segments.
inline constexpr std::size_t TableFileBytes(std::size_t segments) noexcept {
    return kHeaderBytes + segments * kSegmentBytes;
}
// How many segments a file of that size holds; 0 when no table has that
// size.
inline constexpr std::size_t SegmentsOfSize(std::uint64_t bytes) noexcept {
    if (bytes < TableFileBytes(1) || (bytes - kHeaderBytes) % kSegmentBytes != 0) return 0;
    const std::uint64_t segments = (bytes - kHeaderBytes) / kSegmentBytes;
    return segments <= kMaxSegments ? static_cast<std::size_t>(segments) : 0;
}

// FNV-1a over the units: names compare exactly, as object names do.
inline std::uint64_t NameHash(const Utf16* name, std::size_t length) noexcept {
    std::uint64_t hash = kFnvBasis;
    for (std::size_t i = 0; i < length; ++i) hash = FnvStep(hash, name[i]);
    return hash;
}

inline std::uint32_t IndexEntry(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32)) | 1u;
}

// The bucket of a segment whose chain holds the slots of that entry (its
// low bit is always set).
inline std::size_t BucketOf(std::uint32_t entry) noexcept { return (entry >> 1) % kSegmentSlots; }

inline constexpr std::size_t NameGranules(std::size_t units) noexcept {
    return (units + kNameGranuleUnits - 1) / kNameGranuleUnits;
}

// The slot's name in its segment, or null when its place lies outside the
// segment's names (only damage puts it there).
inline const Utf16* SlotName(const ObjectSegment& segment, const ObjectSlot& slot) noexcept {
    const std::uint32_t length = slot.length;
    const std::uint32_t at = slot.nameAt;
    if (length == 0 || length > kMaxLockNameUnits || at >= kSegmentNameGranules ||
        at + NameGranules(length) > kSegmentNameGranules) {
        return nullptr;
    }
    return segment.names + static_cast<std::size_t>(at) * kNameGranuleUnits;
}

// A robust mutex's futex word, as the kernel defines it: the owner's thread
// id in the low bits, and FUTEX_OWNER_DIED once that thread ended owning the
// mutex and nobody has taken it since.
inline constexpr std::uint32_t kFutexOwnerMask = 0x3FFFFFFF;
inline constexpr std::uint32_t kFutexOwnerDied = 0x40000000;

inline std::uint32_t MutexWord(const pthread_mutex_t& mutex) noexcept {
    return static_cast<std::uint32_t>(__atomic_load_n(&mutex.__data.__lock, __ATOMIC_ACQUIRE));
}

// The owner's thread id; 0 when no thread owns it (FUTEX_OWNER_DIED may be
// set then).
inline std::uint32_t MutexOwnerThread(const pthread_mutex_t& mutex) noexcept {
    return MutexWord(mutex) & kFutexOwnerMask;
}

// --- The claims file ---------------------------------------------------------------
//
// Mapped shared by the table's processes. Each registration number has a
// generation, moved on each time a process takes the number, so that a
// claim left by a process that is gone never passes for one of the next
// process under its number. A claim is one word of an open-addressed hash
// (linear probing): the name's key in its low half and its claimant in its
// high half, the claimant's registration number + 1 and the generation it
// took the number in; a claimant of 0 is a word given back, whose place
// serves any name again. A word once set never goes back to 0, so that
// every word of a key lies between its home and the first 0 after it. A
// claimant counts while its generation is its number's and its
// registration is held; a claim whose claimant does not count is taken
// over.
//
// The hash grows with the table, by levels that are never rehashed: level
// i has kClaimLevelWords << i words and is added (its blocks given first,
// then counted) once the table has 2^i segments, so that the newest level
// has four words for each slot the table had when it was added, and at
// least two for each it may have before the next. A new word goes into
// the newest level (an older one only when that is full); a key is looked
// for in every level, at most kClaimLevels short runs.
inline constexpr std::uint32_t kClaimNumberBits = 13;  // registration number + 1, up to 4,096
inline constexpr std::uint32_t kClaimNumberMask = (1u << kClaimNumberBits) - 1;
inline constexpr std::uint32_t kClaimGenerationMask = (1u << (32 - kClaimNumberBits)) - 1;
inline constexpr std::size_t kClaimLevelWords = std::size_t{1} << 14;  // 128 KiB
inline constexpr std::size_t kClaimLevels = 9;                         // the last one at 256 segments

struct ClaimsHeader {
    std::uint32_t generations[kTableProcesses];
    // The levels whose blocks are given and that every process looks
    // through.
    std::uint32_t levels;
};
inline constexpr std::size_t kClaimsHeaderBytes = PageRound(sizeof(ClaimsHeader));

inline constexpr std::size_t LevelWords(std::size_t level) noexcept { return kClaimLevelWords << level; }
// The level's first word among the words, which follow the header.
inline constexpr std::size_t LevelStart(std::size_t level) noexcept {
    return kClaimLevelWords * ((std::size_t{1} << level) - 1);
}
inline constexpr std::size_t ClaimsFileBytes(std::size_t levels) noexcept {
    return kClaimsHeaderBytes + LevelStart(levels) * sizeof(std::uint64_t);
}
// What a process maps: room for every level, however many the file has.
inline constexpr std::size_t kClaimsMapBytes = ClaimsFileBytes(kClaimLevels);
// The levels a table of that many segments has.
inline constexpr std::size_t LevelsFor(std::size_t segments) noexcept {
    std::size_t levels = 1;
    while (levels < kClaimLevels && segments >= (std::size_t{1} << levels)) ++levels;
    return levels;
}
// The levels a claims file of that size holds whole.
inline constexpr std::size_t LevelsHeld(std::uint64_t bytes) noexcept {
    std::size_t levels = 0;
    while (levels < kClaimLevels && ClaimsFileBytes(levels + 1) <= bytes) ++levels;
    return levels;
}
inline std::uint64_t* ClaimWords(ClaimsHeader* header) noexcept {
    return reinterpret_cast<std::uint64_t*>(reinterpret_cast<char*>(header) + kClaimsHeaderBytes);
}

// The key is the hash's high half (never 0, so that no word of a claim is
// 0), its home in a level its low bits: apart, so that two names share a
// word only if both agree.
inline constexpr std::uint32_t ClaimKey(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash >> 32) | 1u;
}
inline constexpr std::size_t ClaimHome(std::uint64_t hash, std::size_t level) noexcept {
    return static_cast<std::size_t>(hash & (LevelWords(level) - 1));
}
// A holder beyond a slot's own (numbered across segments) has a word of the
// slot's key, whose low bit is clear where a name's is set, at the home of
// HolderHash.
inline constexpr std::uint64_t HolderHash(std::size_t slot) noexcept {
    std::uint64_t mixed = static_cast<std::uint64_t>(slot) + 0x9E37'79B9'7F4A'7C15u;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58'476D'1CE4'E5B9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D0'49BB'1331'11EBu;
    return mixed ^ (mixed >> 31);
}
inline constexpr std::uint32_t HolderKey(std::size_t slot) noexcept {
    return (static_cast<std::uint32_t>(HolderHash(slot) >> 32) & ~1u) | 2u;
}
inline constexpr std::uint32_t Claimant(std::uint32_t process, std::uint32_t generation) noexcept {
    return (generation & kClaimGenerationMask) << kClaimNumberBits | (process + 1);
}
inline constexpr std::uint64_t ClaimWord(std::uint32_t claimant, std::uint32_t key) noexcept {
    return std::uint64_t{claimant} << 32 | key;
}
inline constexpr std::uint32_t KeyOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
inline constexpr std::uint32_t ClaimantOf(std::uint64_t word) noexcept {
    return static_cast<std::uint32_t>(word >> 32);
}
// The claimant's registration number; kTableProcesses or more for none.
inline constexpr std::uint32_t ClaimantProcess(std::uint32_t claimant) noexcept {
    return (claimant & kClaimNumberMask) - 1;
}
inline constexpr std::uint32_t ClaimantGeneration(std::uint32_t claimant) noexcept {
    return claimant >> kClaimNumberBits;
}

static_assert(kTableProcesses < kClaimNumberMask, "every registration number + 1 fits its bits");
static_assert(sizeof(off_t) == 8, "the byte-range locks lie beyond 2^61");

// What every layout of the table, of every build, keeps in place, so that a
// build can tell a table of another build from damage and replace it once
// no process uses it (see table_file.cpp, "Tables of another build"):
// - the magic, the version and the file's size in its first twelve bytes;
// - at kGuardOffset, the guard: a robust, process-shared mutex, held for
//   every registration. A replacer leaves it unrecoverable, so that no
//   process registers in the old file once it has been looked at;
// - each registered process's id as a hint at kProcessHintOffset + 4 x its
//   number, while that lies within the file;
// - the registrations in [kProcessLockBase, kProcessLockBase +
//   kRegistrationSpan) of the file's byte-range locks: one byte a process.
// A new layout changes the version and keeps all of this.
inline constexpr std::size_t kGuardOffset = 24;
inline constexpr std::size_t kProcessHintOffset = 64;
inline constexpr std::size_t kFixedHeaderBytes = 64;

// Where the registrations' byte-range locks lie in the table file, far
// beyond its end, which byte-range locks allow.
inline constexpr off_t kProcessLockBase = off_t{1} << 40;

inline constexpr off_t kRegistrationSpan = off_t{1} << 40;

inline off_t ProcessLockOffset(std::size_t process) noexcept { return kProcessLockBase + static_cast<off_t>(process); }

static_assert(offsetof(ObjectTable, guard) == kGuardOffset && offsetof(ObjectTable, processIds) == kProcessHintOffset,
              "the fixed part of every layout");
static_assert(kSegmentSlots % 64 == 0 && kSegmentNameGranules % 64 == 0, "whole words of the maps");

}  // namespace varno::platform::posix
