// varno forget: removing records of holder names, which the store otherwise
// keeps for every name ever taken. A record is removed only while the tool
// holds the lock itself (in cluster mode: in a transaction that finds the
// lock free and the record unchanged), so no holder's name is lost: a lock
// somebody holds keeps its record.
//
// Divisions: the command line; forgetting one name; choosing the records
// of free locks by age.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "common/limits.h"
#include "exit_codes.h"
#include "platform/platform.h"
#include "store/holder_list.h"
#include "store/holder_store.h"
#include "varno.h"

namespace varno::tool {
namespace {

constexpr char kForgetUsage[] =
    "usage: varno forget NAME...\n"
    "       varno forget --free --older-than DAYS\n"
    "\n"
    "Removes the recorded holder of each NAME, or (with --free) of every lock\n"
    "that nobody holds and whose record has not changed for DAYS days (on\n"
    "Windows, whose registry keeps no time per value: while nothing in the\n"
    "record has changed for that long; in cluster mode, whose store keeps no\n"
    "times, while it has not changed since the mark of a run of forget --free\n"
    "made at least DAYS days ago). A lock somebody holds keeps its record.\n"
    "\n";
const StatusMeaning kForgetStatuses[] = {
    {kExitSuccess, "forgotten (or nothing was recorded)"},
    {kExitHeld, "a NAME is held, its record kept"},
    {kExitUsage, "wrong usage"},
    {kExitInternal, "a record cannot be removed or read, or the cluster does not answer"}};

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// --- The command line ---------------------------------------------------------

struct ForgetRequest {
    std::vector<Text> names;
    bool free = false;
    std::optional<std::int64_t> olderThanDays;
};

std::optional<std::int64_t> ParseDays(const Text& text) {
    const std::string digits = ToUtf8(text);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::atoll(digits.c_str());
}

// The request, or the status to end with at once.
std::optional<int> ParseForget(const std::vector<Text>& arguments, ForgetRequest& request) {
    bool options = true;  // until "--": after it a word that starts with "-" is a name
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Text& word = arguments[i];
        if (options && Is(word, "--")) {
            options = false;
            continue;
        }
        if (options && IsHelp(word)) {
            Out(kForgetUsage + ExitStatuses(kForgetStatuses));
            return kExitSuccess;
        }
        if (options && Is(word, "--free")) {
            request.free = true;
        } else if (options && Is(word, "--older-than")) {
            if (i + 1 == arguments.size()) return UsageError("forget", "--older-than needs a number of days");
            request.olderThanDays = ParseDays(arguments[++i]);
            if (!request.olderThanDays) return UsageError("forget", "--older-than takes whole days, 0 or more");
        } else if (options && IsOption(word)) {
            return UsageError("forget", "unknown option '" + Shown(word) + "'");
        } else if (!IsLockName(word)) {
            return UsageError("forget", "a lock name has 1 to " + std::to_string(kMaxLockNameUnits) + " characters");
        } else {
            request.names.push_back(word);
        }
    }
    if (request.free != request.olderThanDays.has_value()) {
        return UsageError("forget", "--free and --older-than DAYS go together");
    }
    if (request.free && !request.names.empty()) return UsageError("forget", "either names or --free, not both");
    if (!request.free && request.names.empty()) return UsageError("forget", "missing lock name");
    return std::nullopt;
}

// --- Forgetting one name ---------------------------------------------------------

enum class Forgotten { Yes, Held, Failed };

std::string ClusterFailureOr(const char* otherwise) {
    const std::string failure = ClusterFailure();
    return failure.empty() ? otherwise : failure;
}

Text RecordedHolderOf(const Text& name) {
    if (ClusterMode()) return ClusterRecordedHolder(name);
    VarnoChar holder[store::kMaxNameUnits + 1]{};
    store::ReadHolderName(name.c_str(), holder);
    return holder;
}

// Taken first, so that no holder records its name before the removal; the
// lock is given back at once. A lock held already is left alone at once:
// the tool waits on nobody.
Forgotten ForgetOne(const Text& name) {
    if (ClusterMode()) {
        switch (ForgetClusterRecord(name)) {
            case ClusterForgotten::Yes:
                return Forgotten::Yes;
            case ClusterForgotten::Held:
                return Forgotten::Held;
            case ClusterForgotten::Failed:
                return Forgotten::Failed;
        }
    }
    const VarnoChar* holder = nullptr;
    switch (::Acquire(1, name.c_str(), VARNO_TEXT("varno forget"), nullptr, &holder, 0)) {
        case LockTaken:
            break;
        case LockHeldElsewhere:
            return Forgotten::Held;
        default:
            return Forgotten::Failed;
    }
    const bool removed = store::RemoveHolderName(name.c_str()) == platform::kSuccess;
    ::Unlock(1, name.c_str());
    return removed ? Forgotten::Yes : Forgotten::Failed;
}

int ForgetNames(const std::vector<Text>& names) {
    int status = kExitSuccess;
    for (const Text& name : names) {
        switch (ForgetOne(name)) {
            case Forgotten::Yes:
                break;
            case Forgotten::Held:
                Err(HeldMessage(name, RecordedHolderOf(name)) + "; its record is kept\n");
                if (status == kExitSuccess) status = kExitHeld;
                break;
            case Forgotten::Failed:
                Err("varno forget: cannot remove the record of " + Shown(name) +
                    (ClusterMode() ? ": " + ClusterFailureOr("the cluster does not answer") : std::string()) + "\n");
                status = kExitInternal;
                break;
        }
    }
    return status;
}

// --- Choosing the records of free locks by age -------------------------------------

void Counted(std::size_t forgotten, std::size_t held) {
    Out(std::to_string(forgotten) + " forgotten, " + std::to_string(held) + " held and kept\n");
}

int ForgetFreeInCluster(std::int64_t olderThanDays) {
    ClusterForgetCounts counts;
    if (!ForgetFreeClusterRecords(olderThanDays, counts)) {
        Err("varno forget: cannot read the cluster's records: " + ClusterFailureOr("the cluster does not answer") +
            "\n");
        return kExitInternal;
    }
    Counted(counts.forgotten, counts.held);
    if (counts.failed == 0) return kExitSuccess;
    Err("varno forget: " + std::to_string(counts.failed) + " records cannot be removed\n");
    return kExitInternal;
}

int ForgetFree(std::int64_t olderThanDays) {
    if (ClusterMode()) return ForgetFreeInCluster(olderThanDays);
    std::vector<Text> recorded;
    const auto collect = [](void* context, const VarnoChar* lockName, const VarnoChar* /*holderName*/) {
        static_cast<std::vector<Text>*>(context)->emplace_back(lockName);
        return true;
    };
    if (!store::ListHolderNames(collect, &recorded)) {
        Err("varno forget: cannot read the record of holder names\n");
        return kExitInternal;
    }
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) - olderThanDays * kSecondsPerDay;
    std::size_t forgotten = 0, held = 0, failed = 0;
    for (const Text& name : recorded) {
        std::int64_t changed = 0;
        // Gone meanwhile, or changed since it was listed: not this run's.
        if (!store::RecordChangedAt(name.c_str(), changed) || changed > before) continue;
        switch (ForgetOne(name)) {
            case Forgotten::Yes:
                ++forgotten;
                break;
            case Forgotten::Held:
                ++held;
                break;
            case Forgotten::Failed:
                ++failed;
                break;
        }
    }
    Counted(forgotten, held);
    if (failed == 0) return kExitSuccess;
    Err("varno forget: " + std::to_string(failed) + " records cannot be removed\n");
    return kExitInternal;
}

}  // namespace

int Forget(const std::vector<Text>& arguments) {
    ForgetRequest request;
    if (const std::optional<int> done = ParseForget(arguments, request)) return *done;
    return request.free ? ForgetFree(*request.olderThanDays) : ForgetNames(request.names);
}

}  // namespace varno::tool
