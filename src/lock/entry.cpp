// The library's own entry routine, apart from the core that the tool and the
// tests link too. Natively there is no entry routine: the loader runs the
// core's few constructors and destructors.
#if defined(_WIN32)
#include "cluster/cluster_lock.h"
#include "platform/platform.h"

namespace {
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kThreadDetach = 3;
}  // namespace

// The process's end (reserved not null): the cluster state is left as it
// is, so that no destructor of the library waits for a thread that is gone
// or reaches the cluster under the loader lock; the lease runs out within
// its TTL. An unload by FreeLibrary needs nothing here: a library that took
// a lease stays mapped, and one that did not has no thread to stop. A
// thread's end gives up its held-lock slots; the loader lock is held then,
// so that step neither waits nor closes a handle (a cluster lock the thread
// held is handed to the library's own thread, src/lock/held_names.cpp).
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* reserved) {
    if (reason == kProcessDetach && reserved != nullptr) varno::cluster::ProcessEnding();
    if (reason == kThreadDetach) varno::platform::ThreadEnding();
    return 1;
}
#endif
