// What the units of the named mutexes share (named_mutex.cpp is the entry):
// this process's tables and handles, and each unit's operations on them.
//
// Divisions, one unit each:
// - This process's tables and handles (named_mutex.cpp): the handles, the
//   tables lock, opening and making objects, the fork hook.
// - The namespace folder (namespace_folder.cpp).
// - The table file and its mapping (table_file.cpp), tables of another
//   build among them.
// - Slots under the guard (table_slots.cpp): the guard, repair, holders,
//   lookup, names and room for new objects.
// - Segments (table_segments.cpp): mapping the ones the header counts,
//   adding one when every slot is taken.
// - Registrations (registrations.cpp): the byte-range locks that tell who
//   is registered.
// - Claims (name_claims.cpp): the names' words in the claims file,
//   ownership by thread.
// - Robust waits (robust_waits.cpp): deadlines, timed locks of a robust mutex.
// - The line of waiters (waiter_line.cpp): fair hand-overs of a slot.
//
// "Under the guard" means while a TableGuard of the table is held; the
// functions that require it take that guard as their first parameter.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/limits.h"
#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/object_table.h"

namespace varno::platform::objects {

using posix::Fd;
using posix::kMaxSegments;
using posix::kSegmentSlots;
using posix::kTableProcesses;
using posix::ObjectKind;
using posix::ObjectSegment;
using posix::ObjectSlot;
using posix::ObjectTable;

constexpr std::uint32_t kNoRegistration = 0xFFFFFFFF;

// What this process knows of one object of a table.
struct LocalSlot {
    std::uint32_t handles = 0;  // this process's handles to it; under the tables lock
    // Which thread of this process owns the mutex, and how many times over;
    // written only by that thread, while it owns it.
    std::atomic<pid_t> owner{0};
    std::atomic<std::uint32_t> depth{0};
    // Whether this process holds the name's claim for that owner; cleared
    // before the claim is given back.
    std::atomic<bool> claimed{false};
    // The hash of the name the claim was taken on: the owner's own name, as
    // its handle has it, never one read back from the shared slot, which
    // damage can give to another name meanwhile.
    std::atomic<std::uint64_t> claimHash{0};
    // The owner's ticket in the slot's line: its release moves the line on
    // from there, unless it took the mutex out of turn.
    std::atomic<std::uint32_t> ticket{0};
    // Whether this process has a word of the slot's as a holder beyond the
    // slot's own (object_table.h); under the tables lock.
    bool overflowHolder = false;
};

// One segment of a table as this process has it: its shared slots and what
// this process knows of them (a private mapping of kSegmentSlots entries).
struct Segment {
    ObjectSegment* shared = nullptr;
    LocalSlot* local = nullptr;
};

// One per namespace this process has opened an object in.
struct Table {
    ObjectTable* shared = nullptr;  // the header; null: the entry is free
    // The namespace folder it lies in, kept open so that no folder made
    // later can take over its inode number.
    int folder = -1;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    int fd = -1;       // this process's open description holding its registration
    int file = -1;     // another, which the mappings are made from (they keep the description)
    int claims = -1;   // the claims file's (which holds no lock: it tells the file)
    dev_t device = 0;  // the table file's
    ino_t inode = 0;
    dev_t claimsDevice = 0;
    ino_t claimsInode = 0;
    // The claims file mapped (room for every level it may have), the levels
    // this process has seen the file hold, and who this process is in its
    // words: its registration number in the generation it took it in
    // (posix::Claimant).
    posix::ClaimsHeader* claimsHeader = nullptr;
    std::uint64_t* claimWords = nullptr;
    mutable std::atomic<std::uint32_t> claimLevels{0};
    std::atomic<std::uint32_t> claimant{0};
    // The folder's change time when the table was last found at its name,
    // if that change had settled by then (posix::ChangeShowsLater).
    bool settled = false;
    timespec settledAt{};
    // This process's registration, kNoRegistration while it has none (it
    // gives it back with its last handle); the last one it had, to take
    // again first.
    std::uint32_t process = kNoRegistration;
    std::uint32_t lastProcess = kNoRegistration;
    std::uint32_t handles = 0;  // under the tables lock
    std::uint32_t serial = 0;   // changes each time the entry serves a table anew
    // Mutexes a thread of this process owns, or owned when it ended: the
    // table stays mapped for the kernel to mark them abandoned.
    std::atomic<std::uint32_t> owned{0};
    // The segments mapped here, the first segmentCount of segments; only
    // added to, under both locks, while the table serves.
    std::uint32_t segmentCount = 0;
    Segment segments[kMaxSegments];
};

// A slot by its number across the segments, which its table has mapped.
inline ObjectSlot& SharedSlot(const Table& table, std::size_t slot) noexcept {
    return table.segments[slot / kSegmentSlots].shared->slots[slot % kSegmentSlots];
}
inline LocalSlot& LocalSlotOf(const Table& table, std::size_t slot) noexcept {
    return table.segments[slot / kSegmentSlots].local[slot % kSegmentSlots];
}

}  // namespace varno::platform::objects

namespace varno::platform {

// A handle: a count on its object. An entry inherited over fork serves again
// only once the child has closed it.
struct NamedMutex {
    objects::Table* table = nullptr;  // null: the entry is free, or inherited over fork
    std::uint32_t slot = 0;
    bool inherited = false;  // a parent's handle, inert in this child of fork until closed
    // NameHash of the name this handle was opened by: the claims are taken
    // on it, so that a slot given to another name by damage cannot lend
    // its name's claim to this one.
    std::uint64_t hash = 0;
};

}  // namespace varno::platform

namespace varno::platform::objects {

using Handle = NamedMutex;

constexpr std::size_t kMaxTables = 4;

// --- This process's tables and handles (named_mutex.cpp) ---------------------

// Guards the process's tables and handles; never held across a wait.
extern LocalMutex tablesGuard;
extern Table tables[kMaxTables];

class TablesLock {
public:
    TablesLock() noexcept { tablesGuard.lock(); }
    explicit TablesLock(std::adopt_lock_t) noexcept {}
    ~TablesLock() { tablesGuard.unlock(); }
    TablesLock(const TablesLock&) = delete;
    TablesLock& operator=(const TablesLock&) = delete;
};

// Why the calling thread's call is refused (platform.h), for the tools.
void Refuse(Refusal why) noexcept;
// The wait the calling thread's opens and creates may spend on the
// namespace: SetOpenWait's, at most kWaitMs.
std::uint32_t OpenWaitMs() noexcept;

// --- The namespace folder (namespace_folder.cpp) ----------------------------

// The namespace folder; seen receives what the path showed when the folder
// came from the cache (seen->st_nlink 0 otherwise).
posix::Folder OpenNamespace(struct stat* seen) noexcept;
void HoldNamespacesForFork() noexcept;
void ReleaseNamespacesAfterFork() noexcept;

// --- Robust waits (robust_waits.cpp) ------------------------------------------

timespec Deadline(std::uint32_t timeoutMs) noexcept;
timespec Sooner(const timespec& a, const timespec& b) noexcept;
bool Passed(const timespec& deadline) noexcept;
// What pthread answers for a timed lock of a robust mutex: 0, EOWNERDEAD,
// ETIMEDOUT...
int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept;
int LockGuardMutex(pthread_mutex_t* guard, const timespec& deadline) noexcept;
#if !defined(__SANITIZE_THREAD__)
int SpinForMutex(pthread_mutex_t* mutex) noexcept;
#endif

// --- Slots under the guard (table_slots.cpp) ----------------------------------

class TableGuard {
public:
    // Under the tables lock; deadline is the calling function's, set as it
    // began, so that a wait for the tables lock counts against it too.
    TableGuard(Table& table, const timespec& deadline) noexcept;
    ~TableGuard() {
        if (held_) pthread_mutex_unlock(&table_.shared->guard);
    }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

    bool held() const noexcept { return held_; }
    // Every segment the header counts is mapped here too (else only the
    // objects of those mapped are seen).
    bool complete() const noexcept { return complete_; }
    // Left unrecoverable by a replacer (see "Tables of another build"): the
    // file at the name is another one by now.
    bool retired() const noexcept { return retired_; }

private:
    Table& table_;
    bool held_ = false;
    bool retired_ = false;
    bool complete_ = false;
};

// This process as a holder of slot's object, or no longer; false when it
// cannot be recorded.
bool AddHolder(Table& table, std::size_t slot) noexcept;
void RemoveHolder(Table& table, std::size_t slot) noexcept;
// A slot made whole, linked into its bucket and counted live.
void Publish(Table& table, std::size_t slot, std::uint32_t entry) noexcept;
void FreeIfUnused(Table& table, std::size_t slot) noexcept;
void ForgetProcess(Table& table, std::uint32_t process) noexcept;
void ForgetDeadProcesses(const TableGuard& guard, Table& table) noexcept;
int FindSlot(const TableGuard& guard, const Table& table, const Utf16* name, std::size_t length,
             std::uint64_t hash) noexcept;
// An unused slot with the name written into its segment's names, not yet
// live; -1 when no mapped segment has room for both. DropUnpublished gives
// the name's room back when the object is not made after all.
int UnusedSlot(const TableGuard& guard, Table& table, const Utf16* name, std::size_t length) noexcept;
void DropUnpublished(Table& table, std::size_t slot) noexcept;
bool StillExists(const TableGuard& guard, Table& table, std::size_t slot) noexcept;

// --- Segments (table_segments.cpp) --------------------------------------------

// Maps the segments the header counts that this process has yet to map
// (as far as the file holds them); false when one cannot be.
bool MeetSegments(Table& table) noexcept;
// Adds a segment at the file's end, its blocks given first; false when the
// file system has no room or the table has every segment it may have.
bool Grow(const TableGuard& guard, Table& table) noexcept;
void UnmapSegments(Table& table) noexcept;
// Gives the file's blocks in [offset, offset + length) before anything is
// written through a mapping of them; isNew: a file being made, which is
// written with zeros where fallocate is not offered.
bool AllocateBlocks(int fd, off_t offset, std::size_t length, bool isNew) noexcept;

// --- Registrations (registrations.cpp) ----------------------------------------

bool SetRange(int fd, short type, off_t offset) noexcept;
// Whether another open description holds the byte at offset.
bool HeldElsewhere(int fd, off_t offset) noexcept;
bool ProcessAlive(const Table& table, std::uint32_t process) noexcept;
bool Register(const TableGuard& guard, Table& table) noexcept;
void GiveRegistrationBack(const TableGuard& guard, Table& table) noexcept;

// --- The table file and its mapping (table_file.cpp) --------------------------

bool InitialiseMutex(pthread_mutex_t* mutex, bool recursive) noexcept;
bool MapTable(const posix::Folder& folder, Table& table, const timespec& deadline) noexcept;
void Unmap(Table& table) noexcept;
bool StillInPlace(Table& table, const struct stat& seen, const timespec& lookedAt) noexcept;

// --- Claims (name_claims.cpp) -------------------------------------------------

// How long an acquisition waits for a process that is ending to let go of
// a name's claim, whatever the caller's own timeout: the kernel marks its
// mutexes abandoned before it closes its files, and a large process takes a
// while between the two.
constexpr std::uint32_t kEndingGraceMs = 1000;

Fd OpenClaims(int folder, const struct stat* expected, struct stat* info) noexcept;
// Under the guard: table.claims is the claims file the table records, or
// (when that one is gone or replaced and no other process is registered,
// so that nobody holds anything in it) a new one, recorded; mapped at
// table.claimsHeader, with the levels the table's segments call for.
// False when the table's processes use a file this process cannot open or
// map.
bool AttachClaims(const TableGuard& guard, Table& table) noexcept;
bool ClaimsCurrent(const Table& table) noexcept;
// Under the guard: the claims file given the levels the table's segments
// call for, as far as the file system has room (a level that cannot be
// added leaves the newest one fuller).
void MeetClaimLevels(const TableGuard& guard, Table& table) noexcept;
// Under the guard, as this process takes a registration number: the next
// generation of it, which its claims name.
void BecomeClaimant(const TableGuard& guard, Table& table) noexcept;
// False with errno EAGAIN when another process claims the name (after
// graceMs), ENOSPC when the claims file has no word left for it.
bool ClaimName(const Table& table, std::uint64_t hash, std::uint32_t graceMs) noexcept;
void GiveNameBack(const Table& table, std::uint64_t hash) noexcept;
// This process as a holder of slot beyond the slot's own, or no longer;
// whether another process is one.
bool HoldBeyond(const Table& table, std::size_t slot) noexcept;
void StopHoldingBeyond(const Table& table, std::size_t slot) noexcept;
bool HeldBeyondElsewhere(const Table& table, std::size_t slot) noexcept;
void UnmapClaims(Table& table) noexcept;
void BecomeOwner(Table& table, std::size_t slot, std::uint64_t hash) noexcept;
void StopOwning(Table& table, std::size_t slot) noexcept;
bool OwnedHere(const Table& table, std::size_t slot) noexcept;

// --- The line of waiters (waiter_line.cpp) ------------------------------------

inline std::atomic_ref<std::uint32_t> Shared(std::uint32_t& word) noexcept {
    return std::atomic_ref<std::uint32_t>(word);
}

// The ticket of an owner that took the mutex out of line: its release moves
// no line.
constexpr std::uint32_t kOutOfLine = 0xFFFFFFFF;

// How long a place in the line is kept for a waiter whose wait ran out
// (answered "held elsewhere"): its thread's next wait on the same object
// within it comes back to that place rather than to the back of the line.
// A place not taken again by then is passed; a wait of no time takes none.
constexpr std::uint32_t kReturnGrace = 500;

void MoveLineOn(ObjectSlot& object, std::uint32_t ticket) noexcept;
int LockOutOfLine(ObjectSlot& object) noexcept;
int LockInTurn(ObjectSlot& object, std::uint32_t ticket, const timespec& deadline) noexcept;
bool TakePlaceAgain(ObjectSlot& object, std::uint32_t* ticket) noexcept;
int WaitInLine(ObjectSlot& object, std::uint32_t* ticket, const timespec& deadline) noexcept;
// In a child of fork, which is a new process: no place is its to come back to.
void ForgetKeptPlace() noexcept;

}  // namespace varno::platform::objects
