// Processes and threads on Linux: the count of forks that tells a child it
// is one, the modules' steps around fork, and the call as a thread ends.
#include <pthread.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace {

std::atomic<std::uint32_t> generation{0};

void CountNewProcess() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

// Each module's steps are registered with pthread_atfork on their own: the
// C library runs prepare steps in the reverse order of registration and
// the others in order, so a module registered later locks first and
// unlocks last, as its calls do.
struct Watcher {
    ForkSteps steps{};
    void* context = nullptr;
};
constexpr int kMaxWatchers = 4;
Watcher watchers[kMaxWatchers];
std::atomic<int> watcherCount{0};

template <int index>
void Prepare() noexcept {
    watchers[index].steps.prepare(watchers[index].context);
}
template <int index>
void InParent() noexcept {
    watchers[index].steps.parent(watchers[index].context);
}
template <int index>
void InChild() noexcept {
    watchers[index].steps.child(watchers[index].context);
}

using Step = void (*)() noexcept;
struct Trampoline {
    Step prepare, parent, child;
};
constexpr Trampoline kTrampoline[kMaxWatchers] = {{Prepare<0>, InParent<0>, InChild<0>},
                                                  {Prepare<1>, InParent<1>, InChild<1>},
                                                  {Prepare<2>, InParent<2>, InChild<2>},
                                                  {Prepare<3>, InParent<3>, InChild<3>}};

// One module watches thread ends (the held locks); its context is each
// watched thread's value of the key, which is what the destructor is given.
pthread_key_t endingThreads;
bool endingThreadsMade = false;
std::atomic<ContextStep> threadEnd{nullptr};
[[gnu::tls_model("initial-exec")]] constinit thread_local bool watchedThread = false;

void RunThreadEnd(void* context) noexcept {
    watchedThread = false;
    if (const ContextStep ending = threadEnd.load(std::memory_order_acquire)) ending(context);
}

[[gnu::constructor]] void WatchProcesses() {
    pthread_atfork(nullptr, nullptr, CountNewProcess);
    endingThreadsMade = pthread_key_create(&endingThreads, RunThreadEnd) == 0;
}

}  // namespace

std::uint32_t ProcessGeneration() noexcept { return generation.load(std::memory_order_relaxed); }

std::uint32_t CurrentThreadId() noexcept { return static_cast<std::uint32_t>(posix::ThreadId()); }

void WatchForks(const ForkSteps& steps, void* context) noexcept {
    const int index = watcherCount.fetch_add(1);
    if (index >= kMaxWatchers) return;
    watchers[index] = {steps, context};
    pthread_atfork(kTrampoline[index].prepare, kTrampoline[index].parent, kTrampoline[index].child);
}

void WatchThreadEnd(ContextStep ending, void* context) noexcept {
    if (watchedThread || !endingThreadsMade) return;
    ContextStep none = nullptr;
    threadEnd.compare_exchange_strong(none, ending, std::memory_order_acq_rel);
    watchedThread = pthread_setspecific(endingThreads, context) == 0;
}

// Natively the key's destructor runs the step; nobody else reports an end.
void ThreadEnding() noexcept {}

}  // namespace varno::platform
