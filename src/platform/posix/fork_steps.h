// The platform modules' steps around fork, which the one fork hook
// (process.cpp) runs in a fixed order: see there.
#pragma once

namespace varno::platform::posix {

// The object tables (named_mutex.cpp): the namespace folders' cache, then
// the tables lock, as OpenOrMake takes them.
void HoldObjectsForFork() noexcept;
void ReleaseObjectsInParent() noexcept;
void ForgetObjectsInChild() noexcept;

// The store (user_keys.cpp): the kept files' table, the table of keys, the
// key folders' cache, as its calls take them.
void HoldStoreForFork() noexcept;
void ReleaseStoreInParent() noexcept;
void StartStoreCleanInChild() noexcept;

}  // namespace varno::platform::posix
