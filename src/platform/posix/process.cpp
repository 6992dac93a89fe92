// Processes and threads on Linux: the one fork hook, with the count of
// forks that tells a child it is one, and the one thread-end hook.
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
//
// One key serves every module that watches thread ends, as one atfork
// registration serves every fork watcher: a watcher is a step and its
// context, numbered in the order they first asked. A thread arms the
// watchers it asks for (a bit each), and as it ends the key's destructor
// runs each armed watcher's step in that order. A step that arms a watcher
// anew (one that acquires a lock) is run in the key's next round.

struct EndWatcher {
    ContextStep ending = nullptr;
    void* context = nullptr;
};
constexpr int kMaxEndWatchers = 8;
EndWatcher endWatchers[kMaxEndWatchers];
std::atomic<int> endWatcherCount{0};
// Set once a watcher is written: one asking meanwhile looks past it, and
// may add itself again (both then serve, each for the threads that armed it).
std::atomic<bool> endWatcherReady[kMaxEndWatchers]{};
pthread_key_t endingThreads;
bool endingThreadsMade = false;
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned armedEndWatchers = 0;

void RunThreadEnd(void*) noexcept {
    const unsigned armed = armedEndWatchers;
    armedEndWatchers = 0;
    for (int index = 0; index < kMaxEndWatchers; ++index) {
        if ((armed >> index & 1u) != 0) endWatchers[index].ending(endWatchers[index].context);
    }
}

// The watcher's number, added when it is new; -1 when there is no room.
int EndWatcherOf(ContextStep ending, void* context) noexcept {
    const int count = endWatcherCount.load(std::memory_order_acquire);
    for (int index = 0; index < count && index < kMaxEndWatchers; ++index) {
        if (endWatcherReady[index].load(std::memory_order_acquire) && endWatchers[index].ending == ending &&
            endWatchers[index].context == context) {
            return index;
        }
    }
    const int index = endWatcherCount.fetch_add(1, std::memory_order_acq_rel);
    if (index >= kMaxEndWatchers) return -1;
    endWatchers[index] = {ending, context};
    endWatcherReady[index].store(true, std::memory_order_release);
    return index;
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
    if (!endingThreadsMade) return;
    const int index = EndWatcherOf(ending, context);
    if (index < 0) return;
    const unsigned bit = 1u << index;
    if ((armedEndWatchers & bit) != 0) return;
    // The key's value is what makes its destructor run for this thread.
    if (armedEndWatchers == 0 && pthread_setspecific(endingThreads, &armedEndWatchers) != 0) return;
    armedEndWatchers |= bit;
}

// Natively the key's destructor runs the steps; nobody else reports an end.
void ThreadEnding() noexcept {}

// A native thread cannot be ended without its end-of-thread code (a
// cancelled one runs it too): the thread-end hooks tell every end.
ThreadHandle KeepCurrentThread() noexcept { return nullptr; }
bool ThreadEnded(ThreadHandle /*thread*/) noexcept { return false; }
void CloseThread(ThreadHandle /*thread*/) noexcept {}

}  // namespace varno::platform
