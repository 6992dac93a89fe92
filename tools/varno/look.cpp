// varno holder and varno status: looking at one lock without taking it or
// changing its record.
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "exit_codes.h"
#include "platform/platform.h"
#include "store/holder_store.h"

namespace varno::tool {
namespace {

constexpr char kHolderUsage[] =
    "usage: varno holder NAME\n"
    "\n"
    "Prints the holder name recorded for NAME.\n"
    "\n"
    "exit status: 0 printed; 2 no holder is recorded; 64 wrong usage; 70 the\n"
    "cluster does not answer.\n";

constexpr char kStatusUsage[] =
    "usage: varno status NAME\n"
    "\n"
    "Says whether NAME is free, held (and by whom) or abandoned by a holder that\n"
    "ended without giving it up, without taking it or changing the record.\n"
    "\n"
    "exit status: 0 free; 1 held; 3 abandoned; 64 wrong usage; 70 the lock\n"
    "cannot be looked at.\n";

Text RecordedHolder(const Text& name) {
    if (ClusterMode()) return ClusterRecordedHolder(name);
    VarnoChar holder[store::kMaxNameUnits + 1]{};
    store::ReadHolderName(name.c_str(), holder);
    return holder;
}

}  // namespace

int Holder(const std::vector<Text>& arguments) {
    Text name;
    if (const std::optional<int> done = ParseSingleName("holder", kHolderUsage, arguments, name)) return *done;
    if (ClusterMode() && !ClusterAnswers(name)) {
        Err("varno holder: the cluster does not answer\n");
        return kExitInternal;
    }
    const Text holder = RecordedHolder(name);
    if (holder.empty()) {
        Err("no holder is recorded for " + Shown(name) + "\n");
        return kExitNoHolder;
    }
    Out(Shown(holder) + "\n");
    return kExitSuccess;
}

int Status(const std::vector<Text>& arguments) {
    Text name;
    if (const std::optional<int> done = ParseSingleName("status", kStatusUsage, arguments, name)) return *done;
    const Text holder = RecordedHolder(name);
    const std::optional<platform::MutexState> state =
        ClusterMode() ? InspectClusterLock(name) : platform::InspectNamedMutex(name.c_str());
    if (!state) {
        Err("varno status: the cluster does not answer\n");
        return kExitInternal;
    }
    switch (*state) {
        case platform::MutexState::Absent:
        case platform::MutexState::Free:
            Out(Shown(name) + " is free\n");
            return kExitSuccess;
        case platform::MutexState::Held:
            Out(HeldMessage(name, holder) + "\n");
            return kExitHeld;
        case platform::MutexState::Abandoned:
            Out(Shown(name) + " is abandoned" + (holder.empty() ? "" : " (last held by " + Shown(holder) + ")") + "\n");
            return kExitAbandoned;
        case platform::MutexState::Unreadable:
            break;
    }
    Err("varno status: cannot look at " + Shown(name) + ": its namespace or object is refused\n");
    return kExitInternal;
}

}  // namespace varno::tool
