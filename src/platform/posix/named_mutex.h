// What the tools' inspection needs of the posix named mutexes.
#pragma once

#include <pthread.h>

#include "platform/platform.h"

namespace varno::platform::posix {

// The shared mutex behind an open handle.
pthread_mutex_t* MutexMemory(MutexHandle handle) noexcept;

}  // namespace varno::platform::posix
