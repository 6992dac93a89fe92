// The operating-system operations the library is made of, in its own words.
// win32/ passes them straight to the Windows API; posix/ gives them the same
// semantics on Linux. Nothing here knows about locks or holder names.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/limits.h"
#include "platform/unique_handle.h"
#include "varno.h"

namespace varno::platform {

using Utf16 = VarnoChar;

// --- Named mutexes -------------------------------------------------------

// A handle to a named mutex object; null when empty. Each backend defines
// the type behind it, so the compiler keeps it apart from a key handle.
struct NamedMutex;
using MutexHandle = NamedMutex*;

// Null when no object of that name exists (or the name is refused).
MutexHandle OpenNamedMutex(const Utf16* name) noexcept;

struct CreatedMutex {
    MutexHandle handle;  // null on failure
    bool existed;        // the name was taken already: handle is not owned
};

// A new object is owned by the calling thread from its creation; an existing
// mutex of that name is opened instead and not acquired.
CreatedMutex CreateNamedMutex(const Utf16* name) noexcept;

enum class WaitOutcome { Acquired, Abandoned, TimedOut, Failed };

// Ownership is by thread and recursive. Abandoned means that the previous
// owner's thread ended while owning; the caller owns the mutex now.
WaitOutcome WaitForMutex(MutexHandle handle, std::uint32_t timeoutMs) noexcept;

// Gives up one level of the calling thread's ownership; false when the
// calling thread does not own the mutex.
bool ReleaseMutexOnce(MutexHandle handle) noexcept;

// The object ceases to exist when the last handle to it, in any process,
// is closed.
void CloseMutex(MutexHandle handle) noexcept;

// --- Per-user key store ----------------------------------------------------

// A handle to a key under the current user's software settings; null when
// empty. Each backend defines the type behind it.
struct UserKey;
using KeyHandle = UserKey*;
using Status = std::int32_t;  // 0 on success
inline constexpr Status kSuccess = 0;
inline constexpr Status kNotFound = 2;    // no such key or value
inline constexpr Status kMoreData = 234;  // the data are larger than the room given

enum class KeyAccess { Read, Write };

// path is relative to the current user's hive, its parts separated by '\'.
Status OpenUserKey(const char* path, KeyAccess access, KeyHandle* key) noexcept;
// Opens the key for writing, creating it and its parents when missing.
Status CreateUserKey(const char* path, KeyHandle* key) noexcept;
// Reads the data of the value valueName into data, which has room for *size
// bytes; *size receives the size stored. Fails when the data do not fit.
// type, when not null, receives the value's type.
Status QueryKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t* type, void* data,
                     std::uint32_t* size) noexcept;
Status SetKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t type, const void* data,
                   std::uint32_t size) noexcept;
// Removes the value valueName; kNotFound when there is none.
Status DeleteKeyValue(KeyHandle key, const Utf16* valueName) noexcept;
void CloseKey(KeyHandle key) noexcept;

// A key the platform keeps open between calls has been deleted meanwhile;
// opening it again finds the new one, if any.
inline constexpr Status kKeyDeleted = 1018;

// Keys are kept open between calls where opening one is costly. A program
// that points the current user's hive elsewhere afterwards (as the tests'
// empty stores do) calls this so that the next open looks again.
void ForgetUserKeys() noexcept;

inline constexpr std::uint32_t kTypeString = 1;  // REG_SZ

// --- Looking without taking: for tools, not for the library ----------------

// Unreadable: the namespace or the object cannot be looked at.
enum class MutexState { Absent, Free, Held, Abandoned, Unreadable };

// What the named mutex is doing, found out without waiting on it: held by a
// thread, free, or abandoned by a thread that ended owning it and not taken
// since.
MutexState InspectNamedMutex(const Utf16* name) noexcept;

// The id of a process of another build that keeps the namespace from this
// one (-1 when its id cannot be told), or 0 when none does.
long NamespaceInUseByAnotherBuild() noexcept;

// Why the calling thread's last open, create or wait of a named mutex was
// refused, for the tools' messages; None where the platform refuses
// nothing beyond what its calls answer (Windows).
enum class Refusal {
    None,
    Name,              // a name no object may have
    Namespace,         // the namespace folder or what lies in its table's place is unusable
    OtherBuild,        // a process of another build uses the namespace
    Busy,              // the namespace's table stayed busy for the whole wait
    Processes,         // as many processes as the namespace serves have a handle in it
    Room,              // no room for another object (file system full, or every segment)
    Handles,           // this process has every handle it may have open
    OtherKind,         // an object of another kind has the name
    ClaimedElsewhere,  // another process (one that is ending, or by damage) holds the name's claim
    ClaimsFile,        // the claims file the table's processes use is gone or replaced
    Resources,         // the system refused memory, a mapping or a file
};

// How long the calling thread's opens and creates of named mutexes may wait
// for the namespace (its table's guard, a process that is ending), while
// an OpenWaitScope lives: a wait of no time answers at once. Windows' opens
// and creates never wait, and say why they fail themselves.
#if defined(_WIN32)
inline Refusal LastRefusal() noexcept { return Refusal::None; }
inline void SetOpenWait(std::uint32_t) noexcept {}
#else
Refusal LastRefusal() noexcept;
void SetOpenWait(std::uint32_t waitMs) noexcept;
#endif
class OpenWaitScope {
public:
    explicit OpenWaitScope(std::uint32_t waitMs) noexcept { SetOpenWait(waitMs); }
    ~OpenWaitScope() { SetOpenWait(kWaitMs); }
    OpenWaitScope(const OpenWaitScope&) = delete;
    OpenWaitScope& operator=(const OpenWaitScope&) = delete;
};

// Calls visit with the name of each value of key until it returns false.
using ValueVisitor = bool (*)(void* context, const Utf16* valueName);
Status ListKeyValues(KeyHandle key, ValueVisitor visit, void* context) noexcept;

// When the value valueName last changed, in seconds since 1970; where values
// keep no time of their own (the Windows registry), when the key last did.
// kNotFound when there is no such value.
Status KeyValueChangedAt(KeyHandle key, const Utf16* valueName, std::int64_t* unixSeconds) noexcept;

// --- Processes -------------------------------------------------------------

// Changes in a child of fork, which starts as a new process: with no handles
// and holding no locks. Always 0 where processes are never copied.
std::uint32_t ProcessGeneration() noexcept;

// The calling thread's id, as the mutexes' ownership knows it.
std::uint32_t CurrentThreadId() noexcept;

#if defined(_WIN32)
// The Terminal Services session the process runs in (0 for services),
// whose namespace an unprefixed object name is in.
std::uint32_t CurrentSessionId() noexcept;
#endif

// The steps of a module above the platform around fork, each given context:
// prepare takes the module's process-local locks in the forking thread, so
// that no other thread holds one at the copy; parent gives them back; child
// gives them back and starts the module clean, as the new process it is.
// Registered at a module's first call, after the library's constructors
// registered the platform's own, prepare runs before the platform's: the
// order in which a call takes the module's lock, then the platform's.
// Nothing happens where processes are never copied.
using ContextStep = void (*)(void* context) noexcept;
struct ForkSteps {
    ContextStep prepare;
    ContextStep parent;
    ContextStep child;
};
void WatchForks(const ForkSteps& steps, void* context) noexcept;

// Runs ending(context) as the calling thread ends. Natively several modules
// watch thread ends (up to eight steps, in the order they first asked), each
// for the threads that asked; a step asked for again on the same thread
// runs once. Where the entry routine is told of a thread's end (the
// Windows DLL), it calls ThreadEnding instead, which runs the first step
// asked for, on every thread.
void WatchThreadEnd(ContextStep ending, void* context) noexcept;
void ThreadEnding() noexcept;

// A handle on the calling thread that tells later whether it has ended,
// however it ended: on Windows a thread ended by TerminateThread runs none
// of its end-of-thread code. It keeps the thread's object, so the answer is
// about that thread even once its id is given to another. Null where it
// cannot be made, or where every thread's end runs its end-of-thread code
// (natively), and a null handle's thread never ends.
struct ThreadObject;
using ThreadHandle = ThreadObject*;
ThreadHandle KeepCurrentThread() noexcept;
bool ThreadEnded(ThreadHandle thread) noexcept;
void CloseThread(ThreadHandle thread) noexcept;

// --- Owners --------------------------------------------------------------

using UniqueMutex = UniqueHandle<MutexHandle, CloseMutex>;
using UniqueKey = UniqueHandle<KeyHandle, CloseKey>;
using UniqueThread = UniqueHandle<ThreadHandle, CloseThread>;

// --- Process-local lock ----------------------------------------------------

// A small lock for the library's own state; constant-initialised, so it is
// usable from static storage before any constructor has run.
class LocalMutex {
public:
    constexpr LocalMutex() noexcept = default;
    LocalMutex(const LocalMutex&) = delete;
    LocalMutex& operator=(const LocalMutex&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
#if defined(_WIN32)
    void* word_ = nullptr;  // an SRWLOCK
#else
    std::atomic<std::uint32_t> word_{0};  // futex word: 0 free, 1 taken, 2 contended
#endif
};

}  // namespace varno::platform
