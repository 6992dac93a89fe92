// varno holder and varno status: looking at one lock without taking it or
// changing its record, for a person or (--json) for a script; and the
// state words they share with varno list.
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "exit_codes.h"
#include "platform/platform.h"
#include "refusal.h"
#include "store/holder_store.h"
#include "system.h"
#include "take.h"

namespace varno::tool {
namespace {

constexpr char kHolderUsage[] =
    "usage: varno holder [--json] [--] NAME\n"
    "\n"
    "Prints the holder name recorded for NAME. With --json, one object:\n"
    "{\"lock\": NAME, \"holder\": HOLDER or null}, and in cluster mode the lock's\n"
    "\"cluster_key\" and, while it is held, its \"fencing_token\".\n"
    "\n";
// Printed after the usage text by --help. The table is not tied to the returns in Holder, so a
// status changed there has to be changed here too.
const StatusMeaning kHolderStatuses[] = {{kExitSuccess, "printed"},
                                         {kExitNoHolder, "no holder is recorded"},
                                         {kExitUsage, "wrong usage"},
                                         {kExitInternal, "the cluster does not answer"}};

constexpr char kStatusUsage[] =
    "usage: varno status [--json] [--] NAME\n"
    "\n"
    "Says whether NAME is free, held (and by whom) or abandoned by a holder that\n"
    "ended without giving it up, without taking it or changing the record.\n"
    "With --json, one object: {\"lock\": NAME, \"state\": \"free\", \"held\" or\n"
    "\"abandoned\", \"holder\": the recorded holder or null}, and in cluster mode\n"
    "the lock's \"cluster_key\" and, while it is held, its \"fencing_token\".\n"
    "\n";
const StatusMeaning kStatusStatuses[] = {{kExitSuccess, "free"},
                                         {kExitHeld, "held"},
                                         {kExitAbandoned, "abandoned"},
                                         {kExitUsage, "wrong usage"},
                                         {kExitInternal, "the lock cannot be looked at (the message says why)"}};

const char kWaitUsage[] =
    "usage: varno wait [OPTIONS] [--] NAME\n"
    "\n"
    "Waits until nobody holds NAME (it is free, or abandoned by a holder that\n"
    "ended), without taking it or changing its record, as status looks at it.\n"
    "\n"
    "  -n, --nonblock               answer at once\n"
    "  -w, --wait, --timeout SECONDS\n"
    "                               wait at most this long (default: forever)\n"
    "  -E, --conflict-exit-code N   exit status when it is still held (default 1)\n"
    "\n";
const StatusMeaning kWaitStatuses[] = {
    {kExitSuccess, "nobody holds NAME"},
    {kExitHeld, "NAME is still held when the wait ends (or the -E code)"},
    {kExitUsage, "wrong usage"},
    {kExitInternal, "the lock cannot be looked at"},
    {kExitSignalBase, "the wait ended by signal N"},
};

// {"lock": ..., [fields,] "holder": ... or null[, cluster fields]}.
std::string JsonReport(const Text& name, const std::string& fields, const Text& holder) {
    // fields is pasted in as it stands, so it must be empty or end with a comma and a space.
    // Status passes "state": "held", with both, and gets {"lock": "a", "state": "held", "holder":
    // ...}; Holder passes an empty string.
    std::string out = "{\"lock\": " + JsonString(name) + ", " + fields;
    out += "\"holder\": " + (holder.empty() ? std::string("null") : JsonString(holder));
    if (ClusterMode()) {
        const std::optional<ClusterLockKeys> keys = ClusterKeysOf(name);
        // In cluster mode both keys are written whatever the lookup gives: without keys both are
        // null, and with keys but no token only the token is, so a script can count on finding
        // them.
        out += ", \"cluster_key\": " + (keys ? JsonString(FromUtf8(keys->folder)) : std::string("null"));
        out += ", \"fencing_token\": " +
               (keys && keys->fencingToken ? std::to_string(*keys->fencingToken) : std::string("null"));
    }
    return out + "}\n";
}

}  // namespace

// An empty result stands for no recorded holder; callers test for it with empty().
Text RecordedHolder(const Text& name) {
    if (ClusterMode()) return ClusterRecordedHolder(name);
    // Zeroed and one unit longer than kMaxNameUnits, so a name of full length still ends in a
    // zero. What ReadHolderName returns is not looked at: if it writes nothing, the buffer reads
    // as an empty name.
    VarnoChar holder[store::kMaxNameUnits + 1]{};
    store::ReadHolderName(name.c_str(), holder);
    return holder;
}

// An empty optional is not a state: Status takes it to mean that the cluster gave no answer.
// Unreadable is a state of its own, for a lock that cannot be looked at.
std::optional<platform::MutexState> LookAtLock(const Text& name) {
    return ClusterMode() ? InspectClusterLock(name) : platform::InspectNamedMutex(name.c_str());
}

// Absent and Free both read as free, while Unreadable and an empty optional both read as unknown.
// Status puts these words into its JSON, so changing one changes what scripts parse.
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
    if (const std::optional<int> done =
            ParseSingleName("holder", kHolderUsage + ExitStatuses(kHolderStatuses), arguments, name, &json))
        return *done;
    // Asked first because RecordedHolder gives back only text: without this, a cluster that does
    // not answer could pass for a lock with no holder.
    if (ClusterMode() && !ClusterAnswers(name)) {
        Err("varno holder: " + WhyNoClusterAnswer(name) + "\n");
        return kExitInternal;
    }
    const Text holder = RecordedHolder(name);
    if (json) {
        Out(JsonReport(name, "", holder));
        // The object is printed even with no holder, as a null, and the exit status still tells
        // the two cases apart.
        return holder.empty() ? kExitNoHolder : kExitSuccess;
    }
    if (holder.empty()) {
        // Goes to stderr, so a script that captures the output gets a name or nothing.
        Err("no holder is recorded for " + Shown(name) + "\n");
        return kExitNoHolder;
    }
    Out(Shown(holder) + "\n");
    return kExitSuccess;
}

int Status(const std::vector<Text>& arguments) {
    Text name;
    bool json = false;
    if (const std::optional<int> done =
            ParseSingleName("status", kStatusUsage + ExitStatuses(kStatusStatuses), arguments, name, &json))
        return *done;
    // The holder and the state come from two separate looks with no lock held between them, so
    // when a lock changes hands just then the two may not match.
    const Text holder = RecordedHolder(name);
    const std::optional<platform::MutexState> state = LookAtLock(name);
    if (!state) {
        Err("varno status: " + WhyNoClusterAnswer(name) + "\n");
        return kExitInternal;
    }
    // Unreadable is kept out of this branch: it drops through the switch to the message on stderr,
    // so Status prints no object with the state unknown.
    if (json && *state != platform::MutexState::Unreadable) {
        Out(JsonReport(name, std::string("\"state\": \"") + StateName(state) + "\", ", holder));
        // With the empty optional and Unreadable already dealt with, whatever is neither held nor
        // abandoned counts as free.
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
    // A look leaves no platform reason behind, so this calls the ExplainRefusal that is given only
    // the name.
    Err("varno status: cannot look at " + Shown(name) + ": " + ExplainRefusal(name).message + "\n");
    return kExitInternal;
}

int Wait(const std::vector<Text>& arguments) {
    LockRequest request;
    // Set before parsing, so that the wait has no end unless the options say otherwise.
    request.waitSeconds = kForever;
    const CommandShape shape{"wait", kWaitUsage + ExitStatuses(kWaitStatuses), false, false, false};
    if (const std::optional<int> done = ParseLockRequest(shape, arguments, request)) return *done;
    // Comes after parsing, so --help and usage errors return with signals untouched, and before
    // the wait, so an interrupt is remembered for the exit status instead of ending the tool.
    CatchInterrupts();
    return AwaitFree("wait", request);
}

}  // namespace varno::tool
