// The layout of a namespace's object table: one file in the namespace
// folder, mapped shared by every process of the user that opens a named
// object there. named_mutex.cpp is its only writer; the tests read it to
// damage it on purpose.
//
// A slot is live while its index entry is not zero. Every change made under
// the guard is ordered so that a writer dying at any point leaves a table
// whose live slots are whole: a slot is written in full before its index
// entry is set, and freed by clearing its index entry first.
//
// Outside the table, in the kernel's record of byte-range locks, each
// process holds one byte of the table's file for its registration (released
// by the kernel when the process dies, however it dies) and one byte of the
// claims file for each name a thread of it owns. The second is what a
// process that damages the table cannot forge: a wait that acquires a mutex
// whose name another process still holds reports a failure, never a lock
// taken.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "common/fnv.h"
#include "common/limits.h"
#include "platform/platform.h"

namespace varno::platform::posix {

inline constexpr char kTableFileName[] = ".objects";
// An empty file beside it for the claims on names (see below).
inline constexpr char kClaimsFileName[] = ".claims";
inline constexpr std::uint32_t kTableMagic = 0x4F54'5256;  // "VRTO"
// 2: room for 4,096 processes (256 in 1); 3: a line of waiters per slot.
inline constexpr std::uint32_t kTableVersion = 3;

// The capacity of one namespace: objects that exist at once, and processes
// that have a handle in it at once (a process gives its registration back
// with its last handle).
inline constexpr std::size_t kTableSlots = 1024;
inline constexpr std::size_t kTableProcesses = 4096;

enum class ObjectKind : std::uint32_t { Mutex = 1, Other = 2 };

struct ObjectSlot {
    std::uint64_t hash;  // NameHash of the name
    std::uint32_t kind;  // an ObjectKind
    std::uint32_t length;
    Utf16 name[kMaxLockNameUnits];
    // One bit per registered process that has a handle to the object.
    std::uint32_t holders[kTableProcesses / 32];
    // Set, under the mutex, by a wait that was told the mutex was abandoned
    // but could not take it after all: the next owner is told instead.
    std::uint32_t abandoned;
    // The line of waiters, beside the mutex, which is not fair by itself: a
    // wait that finds the mutex taken takes the next ticket and locks the
    // mutex once serving reaches it; a release moves serving on. A ticket
    // whose holder gave up is written into leftLine (as ticket + 1) so that
    // the line skips it, and one whose holder died is skipped once the line
    // stalls with the mutex free. A newcomer takes a free mutex at once,
    // unless the head of the line has waited its turn too long (starving
    // set): then the mutex goes to the head. Mutual exclusion is the
    // mutex's alone: the line orders.
    std::uint32_t nextTicket;
    std::uint32_t serving;
    std::uint32_t starving;
    std::uint32_t leftLine[8];
    pthread_mutex_t mutex;  // robust, recursive, process-shared
};

struct ObjectTable {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;  // sizeof(ObjectTable): a build of another layout refuses the file
    std::uint32_t slotCount;
    std::uint32_t processCount;
    std::uint32_t reserved;
    pthread_mutex_t guard;  // robust, process-shared; held for every change
    // Each process's id while it is registered, as a hint for sweeps: who
    // is registered is the kernel's record, not this.
    std::uint32_t processIds[kTableProcesses];
    // IndexEntry of slot i's hash while the slot is live, else 0. Kept
    // apart from the slots so that a lookup reads a few cache lines.
    std::uint32_t index[kTableSlots];
    ObjectSlot slots[kTableSlots];
};

// FNV-1a over the units: names compare exactly, as object names do.
inline std::uint64_t NameHash(const Utf16* name, std::size_t length) noexcept {
    std::uint64_t hash = kFnvBasis;
    for (std::size_t i = 0; i < length; ++i) hash = FnvStep(hash, name[i]);
    return hash;
}

inline std::uint32_t IndexEntry(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32)) | 1u;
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

static_assert(sizeof(off_t) == 8, "the byte-range locks lie beyond 2^61");

// What every layout of the table, of every build, keeps in place, so that a
// build can tell a table of another build from damage and replace it once
// no process uses it (see named_mutex.cpp, "Tables of another build"):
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

// Where the byte-range locks lie in the table file: far beyond its end,
// which byte-range locks allow.
inline constexpr off_t kProcessLockBase = off_t{1} << 40;
inline constexpr off_t kNameLockBase = off_t{1} << 61;

inline constexpr off_t kRegistrationSpan = off_t{1} << 40;

inline off_t ProcessLockOffset(std::size_t process) noexcept { return kProcessLockBase + static_cast<off_t>(process); }
inline off_t NameLockOffset(std::uint64_t hash) noexcept {
    return kNameLockBase + static_cast<off_t>(hash & ((std::uint64_t{1} << 60) - 1));
}

static_assert(offsetof(ObjectTable, guard) == kGuardOffset && offsetof(ObjectTable, processIds) == kProcessHintOffset,
              "the fixed part of every layout");

}  // namespace varno::platform::posix
