// Named mutexes with Windows' semantics, for the processes of one user.
//
// Every object of a namespace is a slot of its object table (object_table.h),
// one file in the namespace folder that each process maps once. glibc links
// the robust mutexes a thread owns into a per-thread list through the mutex
// memory, so a table stays mapped while any thread of the process owns one
// of its mutexes.
//
// An object exists while a handle to it does. A process with handles to an
// object sets its bit in the slot and counts them here; a killed process
// leaves its bit, but not its registration lock, which the kernel drops, so
// whoever looks next at the slot (or takes the registration over) clears
// the bit. The object is gone once no bit is left; its slot is made over
// once no thread owns its mutex either.
//
// A thread that acquires a mutex takes its name's claim in the claims file
// for the process, and gives it back before the release (or as the thread
// ends owning it). An acquisition that finds the name claimed by another
// live process fails: only a table damaged by hand can make that happen.
//
// A child of fork is a new process: it starts with no handles. Its copies
// of the descriptors share their open descriptions, and so the byte-range
// locks, with the parent's, so the child closes them, unmaps the tables,
// and registers anew when it next opens an object.
//
// This file holds this process's tables and handles, and the operations of
// platform.h on them; the rest lies in units of one concern each, listed in
// named_objects.h. Divisions:
// - This process's tables: finding the namespace's, handles.
// - Opening and making objects.
// - Waiting, releasing, closing.
// - Around fork: the object tables' steps, run by the one fork hook
//   (process.cpp).
#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/limits.h"
#include "platform/platform.h"
#include "platform/posix/folder_cache.h"
#include "platform/posix/fork_steps.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/named_objects.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace objects {

LocalMutex tablesGuard;
Table tables[kMaxTables];

namespace {

constexpr std::size_t kMaxHandles = 1024;

Handle handles[kMaxHandles];

[[gnu::tls_model("initial-exec")]] thread_local Refusal lastRefusal = Refusal::None;
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t openWaitMs = kWaitMs;

// --- This process's tables ----------------------------------------------------

// Under the tables lock: this process's table of the namespace in folder.
// An entry that holds no handle and owns nothing makes room for a new
// namespace; one whose file has gone serves only the handles it has.
Table* TableIn(const posix::Folder& folder, const struct stat& seen, const timespec& lookedAt,
               const timespec& deadline) noexcept {
    if (!folder.valid()) return nullptr;
    Table* room = nullptr;
    for (Table& table : tables) {
        if (table.shared != nullptr && table.folderDevice == folder.device && table.folderInode == folder.inode) {
            if (StillInPlace(table, seen, lookedAt)) return &table;
            table.folderDevice = 0;  // never found again
            table.folderInode = 0;
        }
        if (table.shared == nullptr && room == nullptr) room = &table;
    }
    if (room == nullptr) {
        for (Table& table : tables) {
            if (table.handles == 0 && table.owned.load() == 0) {
                Unmap(table);
                room = &table;
                break;
            }
        }
    }
    if (room == nullptr || !MapTable(folder, *room, deadline)) return nullptr;
    return room;
}

Handle* FreeHandle() noexcept {
    for (Handle& candidate : handles) {
        if (candidate.table == nullptr && !candidate.inherited) return &candidate;
    }
    return nullptr;
}

// Under both locks: a handle more to the object in slot; null when this
// process cannot be recorded as a holder.
Handle* AddHandle(Table& table, std::size_t slot, Handle* handle, std::uint64_t hash) noexcept {
    LocalSlot& local = LocalSlotOf(table, slot);
    if (local.handles == 0 && !AddHolder(table, slot)) return nullptr;
    ++local.handles;
    ++table.handles;
    handle->table = &table;
    handle->slot = static_cast<std::uint32_t>(slot);
    handle->hash = hash;
    return handle;
}

// --- Opening and making objects -----------------------------------------------

// A backslash separates object namespaces under Windows ("Local\", "Global\"),
// which are no part of this one; every name with one is refused alike. 0
// for a name refused.
std::size_t ObjectNameLength(const Utf16* name) noexcept {
    if (name == nullptr) return 0;
    std::size_t length = 0;
    for (; name[length] != 0; ++length) {
        if (length == kMaxLockNameUnits || name[length] == u'\\') return 0;
    }
    return length;
}

using posix::Opened;

struct Found {
    Opened opened;
    Handle* handle;
    bool made;
    // Refused since another process holds the new object's name: one that
    // is ending, or one of a damaged table.
    bool claimedElsewhere = false;
};

// The table in which the calling thread's last open found no object, and
// the name's hash: the create of that name that Lock makes next, at once,
// looks there without finding the namespace again.
struct AbsentIn {
    Table* table = nullptr;
    std::uint32_t serial = 0;
    std::uint64_t hash = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local AbsentIn absentIn;

// The calling thread's table for an open (make false) or a create: the
// namespace is looked up before the tables lock is taken, so that threads
// do not wait on one another's look. Returns with the tables lock held.
Table* TableFor(bool make, std::uint64_t hash, const timespec& deadline) noexcept {
    const AbsentIn last = std::exchange(absentIn, AbsentIn{});
    if (make && last.table != nullptr && last.hash == hash) {
        tablesGuard.lock();
        if (last.table->shared != nullptr && last.table->serial == last.serial && last.table->folderDevice != 0) {
            return last.table;
        }
        // Unmapped meanwhile: the namespace is looked up after all.
        tablesGuard.unlock();
    }
    const timespec lookedAt = posix::WallClock();
    struct stat seen {};
    const posix::Folder folder = OpenNamespace(&seen);
    tablesGuard.lock();
    return TableIn(folder, seen, lookedAt, deadline);
}

// Opens the object called name, or makes one of kind when make is set (a
// mutex owned by the calling thread). Another kind under the name is refused.
Found Refused(Refusal why) noexcept {
    lastRefusal = why;
    return {Opened::Refused, nullptr, false};
}

Found OpenOrMake(const Utf16* name, bool make, ObjectKind kind) noexcept {
    lastRefusal = Refusal::None;
    const std::size_t length = ObjectNameLength(name);
    if (length == 0) return Refused(Refusal::Name);
    const std::uint64_t hash = posix::NameHash(name, length);
    const timespec deadline = Deadline(OpenWaitMs());
    Table* table = TableFor(make, hash, deadline);
    TablesLock hold(std::adopt_lock);
    if (table == nullptr) return Refused(lastRefusal != Refusal::None ? lastRefusal : Refusal::Namespace);
    Handle* handle = FreeHandle();
    if (handle == nullptr) return Refused(Refusal::Handles);
    TableGuard guard(*table, deadline);
    if (!guard.held()) return Refused(guard.retired() ? Refusal::OtherBuild : Refusal::Busy);
    // A segment this process cannot map may hold the name.
    if (!guard.complete()) return Refused(Refusal::Resources);
    // Given back with the last handle: the table has room for every process
    // that has a handle in it, not for every one that ever had. The claims
    // file may have been made anew meanwhile, by a process that found nobody
    // registered; this one holds nothing in its old one then.
    if (table->process == kNoRegistration) {
        if (!ClaimsCurrent(*table) && !AttachClaims(guard, *table)) return Refused(Refusal::ClaimsFile);
        if (!Register(guard, *table)) return Refused(Refusal::Processes);
    }
    const int found = FindSlot(guard, *table, name, length, hash);
    if (found >= 0 && StillExists(guard, *table, static_cast<std::size_t>(found))) {
        const std::size_t slot = static_cast<std::size_t>(found);
        if (SharedSlot(*table, slot).kind != static_cast<std::uint32_t>(kind)) return Refused(Refusal::OtherKind);
        Handle* added = AddHandle(*table, slot, handle, hash);
        if (added == nullptr) return Refused(Refusal::Resources);
        return {Opened::Yes, added, false};
    }
    if (!make) {
        absentIn = {table, table->serial, hash};
        return {Opened::Absent, nullptr, false};
    }

    // Room from the objects of processes that are gone before the table
    // grows.
    int unused = UnusedSlot(guard, *table, name, length);
    if (unused < 0) {
        ForgetDeadProcesses(guard, *table);
        unused = UnusedSlot(guard, *table, name, length);
    }
    if (unused < 0 && Grow(guard, *table)) unused = UnusedSlot(guard, *table, name, length);
    if (unused < 0) return Refused(Refusal::Room);  // no room, nor room to grow
    const std::size_t slot = static_cast<std::size_t>(unused);
    ObjectSlot& object = SharedSlot(*table, slot);
    object.kind = static_cast<std::uint32_t>(kind);
    std::memset(object.holders, 0, sizeof object.holders);
    object.overflow = 0;
    object.abandoned = 0;
    object.nextTicket = 1;  // the creator's is 0, served
    object.serving = 0;
    object.starving = 0;
    std::memset(object.places, 0, sizeof object.places);
    // The mutex of the slot's last object, unowned, ends before a new one
    // begins in its place.
    pthread_mutex_destroy(&object.mutex);
    if (!InitialiseMutex(&object.mutex, true)) {
        DropUnpublished(*table, slot);
        return Refused(Refusal::Resources);
    }
    if (kind == ObjectKind::Mutex) {
        if (pthread_mutex_lock(&object.mutex) != 0) {
            DropUnpublished(*table, slot);
            return Refused(Refusal::Resources);
        }
        if (!ClaimName(*table, hash, 0)) {
            const bool elsewhere = errno == EAGAIN || errno == EACCES;
            pthread_mutex_unlock(&object.mutex);
            DropUnpublished(*table, slot);
            Found refused = Refused(elsewhere ? Refusal::ClaimedElsewhere : Refusal::Resources);
            refused.claimedElsewhere = elsewhere;
            return refused;
        }
        BecomeOwner(*table, slot, hash);
        LocalSlotOf(*table, slot).ticket.store(0);
    }
    // Its holder first: a creator that dies before it had one would leave a
    // slot that nobody holds and nobody frees. A new slot names its holders
    // itself, so this cannot fail.
    AddHandle(*table, slot, handle, hash);
    Publish(*table, slot, posix::IndexEntry(hash));
    return {Opened::Yes, handle, true};
}

}  // namespace

void Refuse(Refusal why) noexcept { lastRefusal = why; }
std::uint32_t OpenWaitMs() noexcept { return openWaitMs < kWaitMs ? openWaitMs : kWaitMs; }

}  // namespace objects

using namespace objects;

Refusal LastRefusal() noexcept { return lastRefusal; }
void SetOpenWait(std::uint32_t waitMs) noexcept { openWaitMs = waitMs; }

// --- Waiting, releasing, closing ----------------------------------------------

MutexHandle OpenNamedMutex(const Utf16* name) noexcept {
    const Found found = OpenOrMake(name, false, ObjectKind::Mutex);
    return found.handle;
}

// A process that is ending holds the claims of its names until its files
// close, after the kernel has marked its mutexes abandoned and handed the
// guard on: whoever makes one of those names anew in that while waits for
// the claim, outside the guard, as an acquisition does.
CreatedMutex CreateNamedMutex(const Utf16* name) noexcept {
    const timespec grace = Deadline(OpenWaitMs() < kEndingGraceMs ? OpenWaitMs() : kEndingGraceMs);
    for (;;) {
        const Found found = OpenOrMake(name, true, ObjectKind::Mutex);
        if (!found.claimedElsewhere || Passed(grace)) return {found.handle, found.handle != nullptr && !found.made};
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

WaitOutcome WaitForMutex(MutexHandle handle, std::uint32_t timeoutMs) noexcept {
    if (handle->table == nullptr) return WaitOutcome::Failed;  // inherited over fork
    Table& table = *handle->table;
    const std::size_t slot = handle->slot;
    // Ownership is counted here: the shared mutex is locked once whatever
    // the depth.
    if (OwnedHere(table, slot)) {
        LocalSlotOf(table, slot).depth.fetch_add(1);
        return WaitOutcome::Acquired;
    }
    ObjectSlot& object = SharedSlot(table, slot);
    if (object.kind != static_cast<std::uint32_t>(ObjectKind::Mutex)) return WaitOutcome::Failed;
    const timespec deadline = Deadline(timeoutMs);
    std::uint32_t ticket = kOutOfLine;
    int result = 0;
    if (timeoutMs != 0 && TakePlaceAgain(object, &ticket)) {
        result = LockInTurn(object, ticket, deadline);
    } else {
        result = LockOutOfLine(object);
        // A wait of no time takes no place in the line: it leaves nothing
        // for the line to pass.
        if (result == EBUSY) result = timeoutMs == 0 ? ETIMEDOUT : WaitInLine(object, &ticket, deadline);
    }
    if (result == ETIMEDOUT) return WaitOutcome::TimedOut;
    if (result != 0 && result != EOWNERDEAD) return WaitOutcome::Failed;
    // The wait made us the owner; without this the next release would make
    // the mutex unusable for everyone.
    if (result == EOWNERDEAD) pthread_mutex_consistent(&object.mutex);
    const bool abandoned = result == EOWNERDEAD || object.abandoned != 0;
    // A wait of no time does not wait for an ending process either.
    if (!ClaimName(table, handle->hash, timeoutMs == 0 ? 0 : kEndingGraceMs)) {
        Refuse(Refusal::ClaimedElsewhere);
        // Passed on: the next owner is the one told of the abandonment.
        object.abandoned = abandoned ? 1 : 0;
        pthread_mutex_unlock(&object.mutex);
        if (ticket != kOutOfLine) MoveLineOn(object, ticket);
        return WaitOutcome::Failed;
    }
    object.abandoned = 0;
    BecomeOwner(table, slot, handle->hash);
    LocalSlotOf(table, slot).ticket.store(ticket);
    return abandoned ? WaitOutcome::Abandoned : WaitOutcome::Acquired;
}

bool ReleaseMutexOnce(MutexHandle handle) noexcept {
    if (handle->table == nullptr) return false;
    Table& table = *handle->table;
    const std::size_t slot = handle->slot;
    if (!OwnedHere(table, slot)) return false;
    LocalSlot& local = LocalSlotOf(table, slot);
    const std::uint32_t depth = local.depth.load();
    if (depth > 1) {
        local.depth.store(depth - 1);
        return true;
    }
    ObjectSlot& object = SharedSlot(table, slot);
    const std::uint64_t hash = local.claimHash.load();
    const std::uint32_t ticket = local.ticket.load();
    // Cleared before the release: from then on another thread may own it.
    StopOwning(table, slot);
    GiveNameBack(table, hash);
    if (pthread_mutex_unlock(&object.mutex) != 0) {
        ClaimName(table, hash, 0);
        BecomeOwner(table, slot, hash);
        return false;
    }
    // Handed to the longest waiter; the releaser, coming back at once, may
    // take it first only while that waiter is not starving.
    if (ticket != kOutOfLine) MoveLineOn(object, ticket);
    return true;
}

// A close that cannot take the guard leaves its holder in the slot until
// the process ends: even within a call of no wait it waits a little, as
// long as holders keep the guard under load, however short the call's own
// wait.
constexpr std::uint32_t kCloseWaitFloorMs = 50;

void CloseMutex(MutexHandle handle) noexcept {
    const timespec deadline = Deadline(OpenWaitMs() > kCloseWaitFloorMs ? OpenWaitMs() : kCloseWaitFloorMs);
    TablesLock hold;
    handle->inherited = false;
    Table* table = handle->table;
    if (table == nullptr) return;  // a parent's handle: nothing of it is this process's
    handle->table = nullptr;
    --table->handles;
    LocalSlot& local = LocalSlotOf(*table, handle->slot);
    if (--local.handles > 0) return;
    TableGuard guard(*table, deadline);
    // A guard nobody can take leaves the holder: the object then lives
    // until this process ends.
    if (!guard.held()) return;
    RemoveHolder(*table, handle->slot);
    FreeIfUnused(*table, handle->slot);
    // A thread of this process that owns it with no handle left can never
    // give it up: its claim guards nothing, and would keep the name from a
    // new object once this one is gone.
    if (local.claimed.exchange(false)) GiveNameBack(*table, local.claimHash.load());
    if (table->handles == 0 && table->owned.load() == 0) GiveRegistrationBack(guard, *table);
}

}  // namespace varno::platform

// --- Around fork ------------------------------------------------------------------
//
// The object tables' steps, which the one fork hook (process.cpp) runs.

namespace varno::platform::posix {

void HoldObjectsForFork() noexcept {
    objects::HoldNamespacesForFork();
    objects::tablesGuard.lock();
}

void ReleaseObjectsInParent() noexcept {
    objects::tablesGuard.unlock();
    objects::ReleaseNamespacesAfterFork();
}

// The child has the tables as they were between two calls. Closing its copy
// of a description leaves the parent's byte-range locks alone: they go with
// the description's last close.
void ForgetObjectsInChild() noexcept {
    cachedThreadId = 0;
    objects::absentIn = {};
    objects::ForgetKeptPlace();
    for (objects::Handle& handle : objects::handles) {
        if (handle.table != nullptr) {
            handle.table = nullptr;
            handle.inherited = true;
        }
    }
    for (objects::Table& table : objects::tables) objects::Unmap(table);
    objects::tablesGuard.unlock();
    objects::ReleaseNamespacesAfterFork();
}

}  // namespace varno::platform::posix

namespace varno::platform::posix {

using objects::ObjectKind;

pthread_mutex_t* MutexMemory(MutexHandle handle) noexcept {
    return &objects::SharedSlot(*handle->table, handle->slot).mutex;
}

Opened OpenNamedMutexFor(const Utf16* name, MutexHandle* handle) noexcept {
    const objects::Found found = objects::OpenOrMake(name, false, ObjectKind::Mutex);
    *handle = found.handle;
    return found.opened;
}

MutexHandle CreateObjectOfAnotherKind(const Utf16* name) noexcept {
    const objects::Found found = objects::OpenOrMake(name, true, ObjectKind::Other);
    return found.made ? found.handle : nullptr;
}

}  // namespace varno::platform::posix
