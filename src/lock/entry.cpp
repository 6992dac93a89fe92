// The library's own entry routine, apart from the core that the tool and the
// tests link too. Natively there is no entry routine: the loader runs the
// core's few constructors and destructors.
#if defined(_WIN32)
#include "cluster/cluster_lock.h"

namespace {
constexpr unsigned long kProcessDetach = 0;
}

// The process's end (reserved not null) is the one notification with work:
// the cluster lease goes back at once rather than in a TTL. An unload by
// FreeLibrary needs nothing here: a library that took a lease stays mapped,
// and one that did not has no thread to stop.
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* reserved) {
    if (reason == kProcessDetach && reserved != nullptr) varno::cluster::ProcessEnding();
    return 1;
}
#endif
