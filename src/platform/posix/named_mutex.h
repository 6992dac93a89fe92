// What the tools' inspection and the tests need of the posix named mutexes.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "platform/platform.h"

namespace varno::platform::posix {

// The shared mutex behind an open handle.
pthread_mutex_t* MutexMemory(MutexHandle handle) noexcept;

enum class Opened { Yes, Absent, Refused };

// OpenNamedMutex, telling an absent object from a refused name, namespace,
// table or object (of another kind).
Opened OpenNamedMutexFor(const Utf16* name, MutexHandle* handle) noexcept;

// What an object of another kind (an event, say) under name looks like to
// the mutexes: a handle to it, or null when the name is taken or refused.
// For tests; the library makes mutexes only.
MutexHandle CreateObjectOfAnotherKind(const Utf16* name) noexcept;

// A process of another build of VARNO registered in the namespace's table,
// which this build cannot use until it is gone: its id, -1 when it cannot
// be told, 0 when the table is this build's or unused (the next Lock
// replaces it then).
long OtherBuildUsingNamespace() noexcept;

// The environment variable that puts the namespace elsewhere: for tests and
// sandboxes that must be kept apart from the user's own locks.
inline constexpr char kNamespaceVariable[] = "VARNO_NAMESPACE";

// Whether folder is one of root's that everyone may write in and only an
// entry's owner may remove from (sticky), as /run/lock is.
bool UsableSharedLocks(const char* folder) noexcept;

// The namespace folder's path, written to path: override when it is set
// (not empty), else <sharedLocks>/varno-<uid> when sharedLocks is not null
// (a folder UsableSharedLocks accepted), else <temporary>/varno-<uid>.
// False when override is not absolute or the path does not fit.
bool ChooseNamespace(const char* override, const char* sharedLocks, const char* temporary, unsigned uid, char* path,
                     std::size_t size) noexcept;

}  // namespace varno::platform::posix
