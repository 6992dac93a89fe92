// The process's own ids, asked of the kernel once rather than on every call:
// the effective user id names the user's namespace and store and is what
// their folders are checked against, and the process id is the hint of its
// registration in an object table. A child of fork asks again (the store's
// step in the fork hook). A process is taken to keep its effective user id
// once it has made its first call: one that changes it (a service that drops
// root) makes its first call after the change.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace varno::platform::posix {

struct Identity {
    std::atomic<pid_t> process{0};  // 0 until asked
    std::atomic<long long> user{-1};
};
inline constinit Identity identity;

inline pid_t ProcessId() noexcept {
    pid_t process = identity.process.load(std::memory_order_relaxed);
    if (process == 0) {
        process = ::getpid();
        identity.process.store(process, std::memory_order_relaxed);
    }
    return process;
}

inline uid_t EffectiveUid() noexcept {
    long long user = identity.user.load(std::memory_order_relaxed);
    if (user < 0) {
        user = static_cast<long long>(::geteuid());
        identity.user.store(user, std::memory_order_relaxed);
    }
    return static_cast<uid_t>(user);
}

// In a child of fork, before its first call: it is another process.
inline void ForgetIdentityInChild() noexcept {
    identity.process.store(0, std::memory_order_relaxed);
    identity.user.store(-1, std::memory_order_relaxed);
}

}  // namespace varno::platform::posix
