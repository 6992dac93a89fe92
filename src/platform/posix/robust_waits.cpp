// Robust waits: deadlines on the monotonic clock, and timed locks of the
// robust, process-shared mutexes of a table (its guard and its slots').
//
// Divisions:
// - Deadlines.
// - Timed locks: a short spin, then the kernel's wait; under ThreadSanitizer
//   a poll of trylock instead.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "platform/posix/named_objects.h"

namespace varno::platform::objects {

// Waits run on the monotonic clock: setting the time of day moves no deadline.
timespec Deadline(std::uint32_t timeoutMs) noexcept {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

timespec Sooner(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec) ? a : b;
}

bool Passed(const timespec& deadline) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer models a robust mutex's EOWNERDEAD only in trylock, so
// builds under it poll trylock until the deadline instead.
namespace {

int PollMutex(pthread_mutex_t* mutex, const timespec& deadline, long pauseNs) noexcept {
    for (;;) {
        const int result = pthread_mutex_trylock(mutex);
        if (result != EBUSY) return result;
        if (Passed(deadline)) return ETIMEDOUT;
        const timespec pause{0, pauseNs};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept { return PollMutex(mutex, deadline, 200000); }
int LockGuardMutex(pthread_mutex_t* guard, const timespec& deadline) noexcept {
    return PollMutex(guard, deadline, 20000);
}
#else
// Holders keep a mutex for a few microseconds at most: a short spin before
// sleeping saves the waiter a trip through the scheduler. EBUSY when it is
// still taken.
int SpinForMutex(pthread_mutex_t* mutex) noexcept {
    for (int round = 0; round < 4000; ++round) {
        if (posix::MutexOwnerThread(*mutex) == 0) {
            const int result = pthread_mutex_trylock(mutex);
            if (result != EBUSY) return result;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return EBUSY;
}

int LockBefore(pthread_mutex_t* mutex, const timespec& deadline) noexcept {
    const int result = SpinForMutex(mutex);
    return result != EBUSY ? result : pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}

int LockGuardMutex(pthread_mutex_t* guard, const timespec& deadline) noexcept { return LockBefore(guard, deadline); }
#endif

}  // namespace varno::platform::objects
