/*
 * Takes a free lock with one atomic exchange, and sleeps in the wait on word_ only while another
 * thread holds it.
 */
#include "platform/platform.h"

namespace varno::platform {

// A futex-backed lock: 0 free, 1 taken, 2 taken with waiters.
void LocalMutex::lock() noexcept {
    std::uint32_t state = 0;
    if (word_.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
    if (state != 2) state = word_.exchange(2, std::memory_order_acquire);
    while (state != 0) {
        word_.wait(2, std::memory_order_relaxed);
        // Retaken as 2, not 1: others may still be asleep, and unlock wakes one only when it finds
        // 2.
        state = word_.exchange(2, std::memory_order_acquire);
    }
}

void LocalMutex::unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
}

}  // namespace varno::platform
