#include <pthread.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace {

std::atomic<std::uint32_t> generation{0};

void CountNewProcess() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

[[gnu::constructor]] void WatchForks() { pthread_atfork(nullptr, nullptr, CountNewProcess); }

}  // namespace

std::uint32_t ProcessGeneration() noexcept { return generation.load(std::memory_order_relaxed); }

std::uint32_t CurrentThreadId() noexcept { return static_cast<std::uint32_t>(posix::ThreadId()); }

}  // namespace varno::platform
