// varno run: reading its command line, taking the lock (in attempts that
// together wait as long as --wait says), and running the command while the
// lock is held.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "common/limits.h"
#include "exit_codes.h"
#include "lock/held_names.h"
#include "platform/platform.h"
#include "system.h"

namespace varno::tool {
namespace {

constexpr char kRunUsage[] =
    "usage: varno run [OPTIONS] NAME [OPTIONS] [--] COMMAND [ARG...]\n"
    "       varno run [OPTIONS] -- NAME [--] COMMAND [ARG...]\n"
    "\n"
    "Takes the lock NAME, runs COMMAND while holding it, and gives it up when\n"
    "COMMAND ends, however it ends. When another holds NAME, prints who and\n"
    "exits with the conflict code. Should the tool itself be killed, COMMAND\n"
    "is ended with it: it never runs on without the lock.\n"
    "\n"
    "  --owner TEXT                 the holder name to record (default: user@host (pid N))\n"
    "  -n, --nonblock               answer at once when the lock is held\n"
    "  -w, --wait, --timeout SECONDS\n"
    "                               wait this long in all for the holder (0: answer at\n"
    "                               once; default: one attempt of two seconds)\n"
    "  -E, --conflict-exit-code N   exit status when the lock is held (default 1)\n"
    "\n"
    "exit status: COMMAND's own; the conflict code; 64 wrong usage; 70 internal\n"
    "failure; 75 the lock was lost while COMMAND ran, which was ended;\n"
    "126/127 COMMAND cannot be run / is not found.\n";

// Without --wait, one attempt that waits as long as Lock does.
constexpr double kOneAttemptSeconds = kWaitMs / 1000.0;

struct RunRequest {
    Text lockName;
    std::optional<Text> owner;  // the default is made once the command line is read
    double waitSeconds = kOneAttemptSeconds;
    int conflictStatus = kExitHeld;
    std::vector<Text> command;
};

std::optional<double> ParseSeconds(const Text& text) {
    const std::string digits = ToUtf8(text);
    if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size() || seconds < 0 || seconds > 1e9) return std::nullopt;
    return seconds;
}

std::optional<int> ParseExitStatus(const Text& text) {
    const std::string digits = ToUtf8(text);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int status = std::atoi(digits.c_str());
    return status <= 255 ? std::optional<int>(status) : std::nullopt;
}

bool StoreWait(const Text& value, RunRequest& request) {
    const std::optional<double> seconds = ParseSeconds(value);
    if (seconds) request.waitSeconds = *seconds;
    return seconds.has_value();
}

// An option with a value, given as "--name VALUE" or "--name=VALUE", or by
// its letter as "-x VALUE" or "-xVALUE".
struct ValueOption {
    const char* name;
    const char* letter;                                     // "-x", or null
    const char* valueWanted;                                // for the usage error: "--name needs ..."
    bool (*store)(const Text& value, RunRequest& request);  // false: the value is refused
};

constexpr ValueOption kRunOptions[] = {
    {"--owner", nullptr, "a text",
     [](const Text& value, RunRequest& request) {
         request.owner = value;
         return true;
     }},
    {"--wait", "-w", "a number of seconds", StoreWait},
    {"--timeout", nullptr, "a number of seconds", StoreWait},
    {"--conflict-exit-code", "-E", "a status from 0 to 255",
     [](const Text& value, RunRequest& request) {
         const std::optional<int> status = ParseExitStatus(value);
         if (status) request.conflictStatus = *status;
         return status.has_value();
     }},
};

struct FoundOption {
    const ValueOption* option = nullptr;
    std::size_t valueStart = 0;  // where a value in the same word begins; 0: in the next word
};

FoundOption FindOption(const Text& word) {
    for (const ValueOption& option : kRunOptions) {
        const std::size_t nameLength = std::char_traits<char>::length(option.name);
        if (Is(word, option.name)) return {&option, 0};
        if (StartsWith(word, (std::string(option.name) + "=").c_str())) return {&option, nameLength + 1};
        if (option.letter == nullptr) continue;
        if (Is(word, option.letter)) return {&option, 0};
        if (StartsWith(word, option.letter)) return {&option, 2};
    }
    return {};
}

bool IsNonblock(const Text& word) { return Is(word, "-n") || Is(word, "--nonblock"); }

// The words after a "--" that comes before the lock name: the name, then
// the command, after a second "--" if one is there.
void TakeNameAfterSeparator(const std::vector<Text>& arguments, std::size_t at, RunRequest& request, bool& named) {
    if (at >= arguments.size()) return;
    request.lockName = arguments[at];
    named = true;
    const std::size_t command = at + 1 < arguments.size() && Is(arguments[at + 1], "--") ? at + 2 : at + 1;
    if (command <= arguments.size()) {
        request.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(command), arguments.end());
    }
}

// Fills request from the words after "run"; the status to end with at once
// when there is nothing to run (--help, or wrong usage).
std::optional<int> ParseRunArguments(const std::vector<Text>& arguments, RunRequest& request) {
    bool named = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Text& word = arguments[i];
        if (Is(word, "--")) {
            if (!named) {
                TakeNameAfterSeparator(arguments, i + 1, request, named);
            } else {
                request.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            }
            break;
        }
        if (IsHelp(word)) {
            Out(kRunUsage);
            return kExitSuccess;
        }
        if (IsNonblock(word)) {
            request.waitSeconds = 0;
        } else if (const FoundOption found = FindOption(word); found.option != nullptr) {
            std::optional<Text> value;
            if (found.valueStart != 0) {
                value = word.substr(found.valueStart);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            }
            if (!value || !found.option->store(*value, request)) {
                return UsageError("run", std::string(found.option->name) + " needs " + found.option->valueWanted);
            }
        } else if (IsOption(word)) {
            return UsageError("run", "unknown option '" + Shown(word) + "'");
        } else if (!named) {
            request.lockName = word;
            named = true;
        } else {
            request.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            break;
        }
    }
    if (!named) return UsageError("run", "missing lock name");
    if (!IsLockName(request.lockName)) {
        return UsageError("run", "a lock name has 1 to " + std::to_string(kMaxLockNameUnits) + " characters");
    }
    if (request.command.empty()) return UsageError("run", "missing command");
    // Looking the user up (the name service) is skipped when an owner is given.
    if (!request.owner) request.owner = DefaultOwner();
    return std::nullopt;
}

std::string Hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// The waiting line, rewritten in place on a terminal.
class WaitingLine {
public:
    explicit WaitingLine(bool shown) : shown_(shown) {}
    ~WaitingLine() { Clear(); }
    WaitingLine(const WaitingLine&) = delete;
    WaitingLine& operator=(const WaitingLine&) = delete;

    void Show(const Text& name, const Text& holder, long seconds) {
        if (!shown_) return;
        std::string line = "waiting for " + Shown(name) +
                           (holder.empty() ? std::string() : " (held by " + Shown(holder) + ")") + ", " +
                           std::to_string(seconds) + " s";
        const std::size_t length = line.size();
        if (length < width_) line.append(width_ - length, ' ');
        Err("\r" + line);
        width_ = length;
    }
    void Clear() {
        if (!shown_ || width_ == 0) return;
        Err("\r" + std::string(width_, ' ') + "\r");
        width_ = 0;
    }

private:
    bool shown_;
    std::size_t width_ = 0;
};

// The wait of the next attempt: what remains of --wait, at most as long as
// Lock's, so that an interrupt is seen and the waiting line moves on.
std::uint32_t NextAttemptMs(double waitSeconds, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
    const double remaining = waitSeconds * 1000.0 - waited.count();
    if (remaining <= 0) return 0;
    return remaining >= kWaitMs ? kWaitMs : static_cast<std::uint32_t>(remaining + 0.5);
}

// Attempts to take the lock until it is taken or --wait has passed. Nothing
// when taken; else the status to end with: held by another, refused by the
// library, or interrupted.
std::optional<int> TakeLock(const RunRequest& request) {
    const Text& name = request.lockName;
    WaitingLine waiting(IsTerminal(stderr) && request.waitSeconds > kOneAttemptSeconds);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const VarnoChar* holder = nullptr;
        const std::uint32_t code = Acquire(1, name.c_str(), request.owner->c_str(), nullptr, &holder,
                                           NextAttemptMs(request.waitSeconds, start));
        if (code == LockTaken) return std::nullopt;
        if (code != LockHeldElsewhere) {
            // Kept by a process of another build: waited for under --wait, as a holder is.
            const long otherBuild =
                code == ErrorCreateFailed && !ClusterMode() ? platform::NamespaceInUseByAnotherBuild() : 0;
            if (otherBuild != 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < request.waitSeconds) {
                if (const int interrupted = InterruptStatus()) return interrupted;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const std::string why =
                otherBuild != 0 ? "the namespace is in use by another build of VARNO" +
                                      (otherBuild > 0 ? " (process " + std::to_string(otherBuild) + ")" : std::string())
                : code == ErrorCreateFailed
                    ? "the name is refused, is used by another kind of object, or too many locks are held"
                    : "unexpected result";
            const std::string reason = ClusterMode() ? ClusterFailure() : std::string();
            waiting.Clear();
            Err("varno run: cannot take " + Shown(name) + ": " + (reason.empty() ? why : reason) + " (" + Hex(code) +
                ")\n");
            return kExitInternal;
        }
        const Text holderName = holder != nullptr ? Text(holder) : Text();
        if (const int interrupted = InterruptStatus()) return interrupted;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (NextAttemptMs(request.waitSeconds, start) == 0) {
            waiting.Clear();
            Err(HeldMessage(name, holderName) + "\n");
            return request.conflictStatus;
        }
        waiting.Show(name, holderName, static_cast<long>(waited.count()));
    }
}

// Runs the command with the lock taken, and gives the lock up once the
// command has ended. Nothing between can leave the tool but the command's
// end: interrupts are caught and passed on to it.
int RunHoldingLock(const RunRequest& request) {
    const int interrupted = InterruptStatus();
    // Watched before the token is looked up: a lease lost in between is
    // seen by the one or the other, and the command does not start.
    bool lostBefore = false;
    if (ClusterMode()) {
        EndCommandIfLockLost();
        lostBefore = !ExportFencingToken(request.lockName);
    }
    const int status = interrupted != 0 || lostBefore ? interrupted : RunCommand(request.command);
    const auto lost = [&] {
        Err("varno run: lost the lock " + Shown(request.lockName) + " (its lease ended); the command was ended\n");
        return kExitLockLost;
    };
    if (ClusterMode() && (lostBefore || ClusterLockLost())) {
        // The lease that held the lock is gone: another may hold it now, so
        // there is nothing to give up, and the command's status says nothing.
        Unlock(1, request.lockName.c_str());
        return lost();
    }
    const std::uint32_t unlocked = Unlock(1, request.lockName.c_str());
    // The command may end before the keep-alive finds the lease gone (the
    // tool and the command stopped together past the TTL): the Unlock finds
    // it then, and the lock was lost during the command's run all the same.
    if (ClusterMode() && unlocked != Unlocked && (lock::LastClusterUnlockFoundLoss() || ClusterLockLost())) {
        return lost();
    }
    if (unlocked != Unlocked)
        Err("varno run: giving up " + Shown(request.lockName) + " returned " + Hex(unlocked) + "\n");
    return status;
}

}  // namespace

int Run(const std::vector<Text>& arguments) {
    RunRequest request;
    if (const std::optional<int> done = ParseRunArguments(arguments, request)) return *done;
    CatchInterrupts();
    if (const std::optional<int> notTaken = TakeLock(request)) return *notTaken;
    return RunHoldingLock(request);
}

}  // namespace varno::tool
