// The calling thread's id, asked of the kernel once per thread rather than
// on every call. A child of fork starts with its parent thread's copy;
// named_mutex.cpp registers the fork handler that makes it ask again.
#pragma once

#include <unistd.h>

namespace varno::platform::posix {

[[gnu::tls_model("initial-exec")]] inline thread_local pid_t cachedThreadId = 0;

inline pid_t ThreadId() noexcept {
    if (cachedThreadId == 0) cachedThreadId = ::gettid();
    return cachedThreadId;
}

}  // namespace varno::platform::posix
