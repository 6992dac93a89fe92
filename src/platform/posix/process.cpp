// Processes and threads on Linux: the one fork hook, with the count of
// forks that tells a child it is one, and the call as a thread ends.
//
// Divisions: around fork; a thread's end.
#include <pthread.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/fork_steps.h"
#include "platform/posix/thread_id.h"

namespace varno::platform {
namespace {

// --- Around fork --------------------------------------------------------------
//
// One pthread_atfork registration runs every module's steps, so that their
// order is this file's, not that of constructors and first calls. Prepare
// takes the process-local locks in the order in which calls take them:
//   1. the modules above the platform that asked (the held-lock table's
//      guard), in the order they asked;
//   2. the object tables' (posix::HoldObjectsForFork);
//   3. the store's (posix::HoldStoreForFork).
// The parent and the child give them back in the reverse order; the child
// first counts itself a new process.

std::atomic<std::uint32_t> generation{0};

struct Watcher {
    ForkSteps steps{};
    void* context = nullptr;
};
constexpr int kMaxWatchers = 4;
Watcher watchers[kMaxWatchers];
std::atomic<int> watcherCount{0};
// Set once a watcher's steps are written: a fork meanwhile passes it by.
std::atomic<bool> watcherReady[kMaxWatchers]{};

// The watchers whose prepare step ran, for the parent's and the child's
// steps of the same fork: one asking meanwhile has nothing to give back.
// The child is a copy of the forking thread, so it has the same value.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned preparedWatchers = 0;

void PrepareFork() noexcept {
    unsigned prepared = 0;
    for (int index = 0; index < kMaxWatchers; ++index) {
        if (!watcherReady[index].load(std::memory_order_acquire)) continue;
        watchers[index].steps.prepare(watchers[index].context);
        prepared |= 1u << index;
    }
    preparedWatchers = prepared;
    posix::HoldObjectsForFork();
    posix::HoldStoreForFork();
}

void AfterForkInParent() noexcept {
    posix::ReleaseStoreInParent();
    posix::ReleaseObjectsInParent();
    for (int index = kMaxWatchers - 1; index >= 0; --index) {
        if ((preparedWatchers >> index & 1u) != 0) watchers[index].steps.parent(watchers[index].context);
    }
}

void AfterForkInChild() noexcept {
    generation.fetch_add(1, std::memory_order_relaxed);
    posix::StartStoreCleanInChild();
    posix::ForgetObjectsInChild();
    for (int index = kMaxWatchers - 1; index >= 0; --index) {
        if ((preparedWatchers >> index & 1u) != 0) watchers[index].steps.child(watchers[index].context);
    }
}

// --- A thread's end -------------------------------------------------------------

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
    pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild);
    endingThreadsMade = pthread_key_create(&endingThreads, RunThreadEnd) == 0;
}

}  // namespace

std::uint32_t ProcessGeneration() noexcept { return generation.load(std::memory_order_relaxed); }

std::uint32_t CurrentThreadId() noexcept { return static_cast<std::uint32_t>(posix::ThreadId()); }

void WatchForks(const ForkSteps& steps, void* context) noexcept {
    const int index = watcherCount.fetch_add(1);
    if (index >= kMaxWatchers) return;
    watchers[index] = {steps, context};
    watcherReady[index].store(true, std::memory_order_release);
}

void WatchThreadEnd(ContextStep ending, void* context) noexcept {
    if (watchedThread || !endingThreadsMade) return;
    ContextStep none = nullptr;
    threadEnd.compare_exchange_strong(none, ending, std::memory_order_acq_rel);
    watchedThread = pthread_setspecific(endingThreads, context) == 0;
}

// Natively the key's destructor runs the step; nobody else reports an end.
void ThreadEnding() noexcept {}

// A native thread cannot be ended without its end-of-thread code (a
// cancelled one runs it too): the thread-end hooks tell every end.
ThreadHandle KeepCurrentThread() noexcept { return nullptr; }
bool ThreadEnded(ThreadHandle /*thread*/) noexcept { return false; }
void CloseThread(ThreadHandle /*thread*/) noexcept {}

}  // namespace varno::platform
