// varno run: reading its command line, taking the lock (again and again
// while --wait allows), and running the command while the lock is held.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "common/limits.h"
#include "exit_codes.h"
#include "system.h"

namespace varno::tool {
namespace {

constexpr char kRunUsage[] =
    "usage: varno run NAME [--owner TEXT] [--wait SECONDS] [--conflict-exit-code N] -- COMMAND [ARG...]\n"
    "\n"
    "Takes the lock NAME, runs COMMAND while holding it, and gives it up when\n"
    "COMMAND ends, however it ends. When another holds NAME, prints who and\n"
    "exits with the conflict code. Should the tool itself be killed, COMMAND\n"
    "is ended with it: it never runs on without the lock.\n"
    "\n"
    "  --owner TEXT             the holder name to record (default: user@host (pid N))\n"
    "  --wait SECONDS           keep trying for this long (default: one attempt)\n"
    "  --conflict-exit-code N   exit status when the lock is held (default 1)\n"
    "\n"
    "exit status: COMMAND's own; the conflict code; 64 wrong usage; 70 internal\n"
    "failure; 126/127 COMMAND cannot be run / is not found.\n";

// One attempt already waits as long as Lock does.
constexpr double kOneAttemptSeconds = kWaitMs / 1000.0;

struct RunRequest {
    Text lockName;
    std::optional<Text> owner;  // the default is made once the command line is read
    double waitSeconds = 0;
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

// An option with a value, given as "--name VALUE" or "--name=VALUE".
struct ValueOption {
    const char* name;
    const char* valueWanted;                                // for the usage error: "--name needs ..."
    bool (*store)(const Text& value, RunRequest& request);  // false: the value is refused
};

constexpr ValueOption kRunOptions[] = {
    {"--owner", "a text",
     [](const Text& value, RunRequest& request) {
         request.owner = value;
         return true;
     }},
    {"--wait", "a number of seconds",
     [](const Text& value, RunRequest& request) {
         const std::optional<double> seconds = ParseSeconds(value);
         if (seconds) request.waitSeconds = *seconds;
         return seconds.has_value();
     }},
    {"--conflict-exit-code", "a status from 0 to 255",
     [](const Text& value, RunRequest& request) {
         const std::optional<int> status = ParseExitStatus(value);
         if (status) request.conflictStatus = *status;
         return status.has_value();
     }},
};

const ValueOption* FindOption(const Text& word) {
    for (const ValueOption& option : kRunOptions) {
        if (Is(word, option.name) || StartsWith(word, (std::string(option.name) + "=").c_str())) return &option;
    }
    return nullptr;
}

// Fills request from the words after "run"; the status to end with at once
// when there is nothing to run (--help, or wrong usage).
std::optional<int> ParseRunArguments(const std::vector<Text>& arguments, RunRequest& request) {
    bool named = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Text& word = arguments[i];
        if (Is(word, "--")) {
            request.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            break;
        }
        if (IsHelp(word)) {
            Out(kRunUsage);
            return kExitSuccess;
        }
        if (const ValueOption* option = FindOption(word)) {
            const std::size_t nameLength = std::char_traits<char>::length(option->name);
            std::optional<Text> value;
            if (word.size() > nameLength) {
                value = word.substr(nameLength + 1);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            }
            if (!value || !option->store(*value, request)) {
                return UsageError("run", std::string(option->name) + " needs " + option->valueWanted);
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

// Attempts to take the lock until it is taken or --wait has passed. Nothing
// when taken; else the status to end with: held by another, refused by the
// library, or interrupted.
std::optional<int> TakeLock(const RunRequest& request) {
    const Text& name = request.lockName;
    WaitingLine waiting(IsTerminal(stderr) && request.waitSeconds > kOneAttemptSeconds);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const VarnoChar* holder = nullptr;
        const std::uint32_t code = Lock(1, name.c_str(), request.owner->c_str(), nullptr, &holder);
        if (code == LockTaken) return std::nullopt;
        if (code != LockHeldElsewhere) {
            const char* why = code == ErrorCreateFailed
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
        if (waited.count() >= request.waitSeconds) {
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
    if (ClusterMode()) ExportFencingToken(request.lockName);
    const int status = interrupted != 0 ? interrupted : RunCommand(request.command);
    const std::uint32_t unlocked = Unlock(1, request.lockName.c_str());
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
