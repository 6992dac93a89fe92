// varno holder and varno status: looking at one lock without taking it or
// changing its record, for a person or (--json) for a script; and the
// state words they share with varno list.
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
    "usage: varno holder [--json] [--] NAME\n"
    "\n"
    "Prints the holder name recorded for NAME. With --json, one object:\n"
    "{\"lock\": NAME, \"holder\": HOLDER or null}, and in cluster mode the lock's\n"
    "\"cluster_key\" and, while it is held, its \"fencing_token\".\n"
    "\n"
    "exit status: 0 printed; 2 no holder is recorded; 64 wrong usage; 70 the\n"
    "cluster does not answer.\n";

constexpr char kStatusUsage[] =
    "usage: varno status [--json] [--] NAME\n"
    "\n"
    "Says whether NAME is free, held (and by whom) or abandoned by a holder that\n"
    "ended without giving it up, without taking it or changing the record.\n"
    "With --json, one object: {\"lock\": NAME, \"state\": \"free\", \"held\" or\n"
    "\"abandoned\", \"holder\": the recorded holder or null}, and in cluster mode\n"
    "the lock's \"cluster_key\" and, while it is held, its \"fencing_token\".\n"
    "\n"
    "exit status: 0 free; 1 held; 3 abandoned; 64 wrong usage; 70 the lock\n"
    "cannot be looked at.\n";

// An empty result means that no holder is recorded, and in cluster mode also that the cluster gave
// no answer, so callers that must tell the two apart have to ask about the cluster separately.
// Locally the buffer has one unit more than the longest name, for the terminator, and starts
// zeroed, so it reads as empty when nothing is written to it.
Text RecordedHolder(const Text& name) {
    if (ClusterMode()) return ClusterRecordedHolder(name);
    VarnoChar holder[store::kMaxNameUnits + 1]{};
    store::ReadHolderName(name.c_str(), holder);
    return holder;
}

// {"lock": ..., [fields,] "holder": ... or null[, cluster fields]}.
std::string JsonReport(const Text& name, const std::string& fields, const Text& holder) {
    // The text in fields goes in verbatim, so it must be empty or end with its own comma and
    // space. For a lock named a without a holder, Holder passes "" and gets {"lock": "a",
    // "holder": null}; Status passes "state": "free", and the state lands between the two.
    std::string out = "{\"lock\": " + JsonString(name) + ", " + fields;
    out += "\"holder\": " + (holder.empty() ? std::string("null") : JsonString(holder));
    if (ClusterMode()) {
        // Both cluster fields are printed even without an answer, as null, so a script finds the
        // same members each time. A lock that nobody holds still has its folder, and only its
        // token is null.
        const std::optional<ClusterLockKeys> keys = ClusterKeysOf(name);
        out += ", \"cluster_key\": " + (keys ? JsonString(FromUtf8(keys->folder)) : std::string("null"));
        out += ", \"fencing_token\": " +
               (keys && keys->fencingToken ? std::to_string(*keys->fencingToken) : std::string("null"));
    }
    return out + "}\n";
}

}  // namespace

// No value and Unreadable are different failures: Status reports the first as a cluster without an
// answer and the second as a refused lock, while StateName gives "unknown" for both.
std::optional<platform::MutexState> LookAtLock(const Text& name) {
    return ClusterMode() ? InspectClusterLock(name) : platform::InspectNamedMutex(name.c_str());
}

// The words are string literals, so the pointer stays valid and varno list can keep it in its
// rows. Absent counts as free, because a mutex that does not exist has no holder.
const char* StateName(std::optional<platform::MutexState> state) {
    if (!state) return "unknown";
    switch (*state) {
        case platform::MutexState::Absent:
        case platform::MutexState::Free:
            return "free";
        case platform::MutexState::Held:
            return "held";
        case platform::MutexState::Abandoned:
            return "abandoned";
        case platform::MutexState::Unreadable:
            break;
    }
    return "unknown";
}

int Holder(const std::vector<Text>& arguments) {
    Text name;
    bool json = false;
    if (const std::optional<int> done = ParseSingleName("holder", kHolderUsage, arguments, name, &json)) return *done;
    // This must come before the record is read: RecordedHolder also returns empty when the cluster
    // is silent, and the command would then end with 2, no holder, instead of 70.
    if (ClusterMode() && !ClusterAnswers(name)) {
        Err("varno holder: " + WhyNoClusterAnswer(name) + "\n");
        return kExitInternal;
    }
    const Text holder = RecordedHolder(name);
    if (json) {
        Out(JsonReport(name, "", holder));
        // The object is printed either way, with a null holder when none is recorded; the exit
        // status still tells the two cases apart.
        return holder.empty() ? kExitNoHolder : kExitSuccess;
    }
    if (holder.empty()) {
        Err("no holder is recorded for " + Shown(name) + "\n");
        return kExitNoHolder;
    }
    Out(Shown(holder) + "\n");
    return kExitSuccess;
}

int Status(const std::vector<Text>& arguments) {
    Text name;
    bool json = false;
    if (const std::optional<int> done = ParseSingleName("status", kStatusUsage, arguments, name, &json)) return *done;
    // No check of the cluster is needed before this read: if it gave no answer, the state below
    // has no value and the command ends before the holder is used.
    const Text holder = RecordedHolder(name);
    const std::optional<platform::MutexState> state = LookAtLock(name);
    if (!state) {
        Err("varno status: " + WhyNoClusterAnswer(name) + "\n");
        return kExitInternal;
    }
    // An unreadable lock gets no JSON object: it goes on to the switch and ends with a message on
    // stderr and status 70, leaving stdout empty.
    if (json && *state != platform::MutexState::Unreadable) {
        Out(JsonReport(name, std::string("\"state\": \"") + StateName(state) + "\", ", holder));
        return *state == platform::MutexState::Held        ? kExitHeld
               : *state == platform::MutexState::Abandoned ? kExitAbandoned
                                                           : kExitSuccess;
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
    // Only Unreadable gets here, since the other cases return.
    Err("varno status: cannot look at " + Shown(name) + ": its namespace or object is refused\n");
    return kExitInternal;
}

}  // namespace varno::tool
