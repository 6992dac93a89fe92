// Taking a lock for run and hold, and waiting for one to come free, in
// slices of kSliceMs: each slice is one call, so that an interrupt is seen
// between them, while the backends keep the place of a waiter that comes
// back that soon; the slices together wait as long as --wait says.
#include "take.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cluster.h"
#include "commands.h"
#include "common/hex.h"
#include "platform/platform.h"
#include "refusal.h"
#include "system.h"
#include "varno.h"

namespace varno::tool {
namespace {

// --- The command line ---------------------------------------------------------

// A number of seconds, or "forever".
std::optional<double> ParseSeconds(const Text& text) {
    if (Is(text, "forever")) return kForever;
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

std::optional<long> ParseProcessId(const Text& text) {
    const std::string digits = ToUtf8(text);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long long id = std::atoll(digits.c_str());
    return id > 0 && id <= 0x7FFFFFFF ? std::optional<long>(static_cast<long>(id)) : std::nullopt;
}

bool StoreWait(const Text& value, LockRequest& request) {
    const std::optional<double> seconds = ParseSeconds(value);
    if (seconds) request.waitSeconds = *seconds;
    return seconds.has_value();
}

// An option with a value, given as "--name VALUE" or "--name=VALUE", or by
// its letter as "-x VALUE" or "-xVALUE".
struct ValueOption {
    const char* name;
    const char* letter;                                      // "-x", or null
    const char* valueWanted;                                 // for the usage error: "--name needs ..."
    bool (*store)(const Text& value, LockRequest& request);  // false: the value is refused
    bool (*takenBy)(const CommandShape& shape);
};

bool Always(const CommandShape&) { return true; }

constexpr ValueOption kOptions[] = {
    {"--owner", nullptr, "a text",
     [](const Text& value, LockRequest& request) {
         request.owner = value;
         request.ownerGiven = true;
         return true;
     },
     [](const CommandShape& shape) { return shape.takesOwner; }},
    {"--wait", "-w", "a number of seconds, or forever", StoreWait, Always},
    {"--timeout", nullptr, "a number of seconds, or forever", StoreWait, Always},
    {"--conflict-exit-code", "-E", "a status from 0 to 255",
     [](const Text& value, LockRequest& request) {
         const std::optional<int> status = ParseExitStatus(value);
         if (status) request.conflictStatus = *status;
         return status.has_value();
     },
     Always},
    {"--until-exit", nullptr, "a process id",
     [](const Text& value, LockRequest& request) {
         request.untilExit = ParseProcessId(value);
         return request.untilExit.has_value();
     },
     [](const CommandShape& shape) { return shape.takesUntilExit; }},
};

struct FoundOption {
    const ValueOption* option = nullptr;
    std::size_t valueStart = 0;  // where a value in the same word begins; 0: in the next word
};

FoundOption FindOption(const CommandShape& shape, const Text& word) {
    for (const ValueOption& option : kOptions) {
        if (!option.takenBy(shape)) continue;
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
void TakeNameAfterSeparator(const std::vector<Text>& arguments, std::size_t at, LockRequest& request, bool& named) {
    if (at >= arguments.size()) return;
    request.lockName = arguments[at];
    named = true;
    const std::size_t command = at + 1 < arguments.size() && Is(arguments[at + 1], "--") ? at + 2 : at + 1;
    if (command <= arguments.size()) {
        request.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(command), arguments.end());
    }
}

}  // namespace

std::optional<int> ParseLockRequest(const CommandShape& shape, const std::vector<Text>& arguments,
                                    LockRequest& request) {
    const char* command = shape.name;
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
            Out(shape.usage);
            return kExitSuccess;
        }
        if (IsNonblock(word)) {
            request.waitSeconds = 0;
        } else if (const FoundOption found = FindOption(shape, word); found.option != nullptr) {
            std::optional<Text> value;
            if (found.valueStart != 0) {
                value = word.substr(found.valueStart);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            }
            if (!value || !found.option->store(*value, request)) {
                return UsageError(command, std::string(found.option->name) + " needs " + found.option->valueWanted);
            }
        } else if (IsOption(word)) {
            return UsageError(command, "unknown option '" + Shown(word) + "'");
        } else if (!named) {
            request.lockName = word;
            named = true;
        } else if (shape.takesCommand) {
            request.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            break;
        } else {
            return UsageError(command, "one lock name, and nothing after it");
        }
    }
    if (!named) return UsageError(command, "missing lock name");
    if (!IsLockName(request.lockName)) {
        return UsageError(command, "a lock name has 1 to " + std::to_string(kMaxLockNameUnits) + " characters");
    }
    if (shape.takesCommand && request.command.empty()) return UsageError(command, "missing command");
    if (!shape.takesCommand && !request.command.empty()) {
        return UsageError(command, "one lock name, and nothing after it");
    }
    // Looking the user up (the name service) is skipped when an owner is given.
    if (shape.takesOwner && !request.owner) request.owner = DefaultOwner();
    return std::nullopt;
}

std::string Hex(std::uint32_t code) { return hex::Code(code); }

namespace {

// --- Waiting in slices ----------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The time a wait has left, from its start.
class WaitTime {
public:
    explicit WaitTime(double seconds) : seconds_(seconds), start_(Clock::now()) {}

    bool Forever() const { return std::isinf(seconds_); }
    double ElapsedSeconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    // The next slice: what remains, at most kSliceMs; 0 once it has passed.
    std::uint32_t NextSliceMs() const {
        if (Forever()) return kSliceMs;
        const double remaining = seconds_ * 1000.0 - ElapsedSeconds() * 1000.0;
        if (remaining <= 0) return 0;
        return remaining >= kSliceMs ? kSliceMs : static_cast<std::uint32_t>(remaining + 0.5);
    }
    bool Over() const { return NextSliceMs() == 0; }
    // The next slice is the one that ends the wait.
    bool Last() const { return !Forever() && seconds_ * 1000.0 - ElapsedSeconds() * 1000.0 <= kSliceMs + 1.0; }
    // Sleeps a pause between looks, or what remains of the wait if less.
    void Pause(std::uint32_t ms) const {
        const std::uint32_t next = NextSliceMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(next < ms ? next : ms));
    }

private:
    double seconds_;
    Clock::time_point start_;
};

// Between two tries after a refusal, or two looks at a lock.
constexpr std::uint32_t kPauseMs = 100;

// The waiting line, rewritten in place on a terminal when it changes.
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
        if (line == line_) return;
        const std::size_t length = line.size();
        line_ = line;
        if (length < width_) line.append(width_ - length, ' ');
        Err("\r" + line);
        width_ = length;
    }
    bool On() const { return shown_; }
    void Clear() {
        if (!shown_ || width_ == 0) return;
        Err("\r" + std::string(width_, ' ') + "\r");
        width_ = 0;
        line_.clear();
    }

private:
    bool shown_;
    std::size_t width_ = 0;
    std::string line_;
};

}  // namespace

std::optional<int> TakeLock(const char* command, const LockRequest& request) {
    const Text& name = request.lockName;
    WaitingLine waiting(IsTerminal(stderr) && request.waitSeconds > kOneAttemptSeconds);
    const WaitTime wait(request.waitSeconds);
    for (;;) {
        const VarnoChar* holder = nullptr;
        // The holder's name costs a cluster a round trip: read for the
        // waiting line, and in the slice that ends the wait, not in those
        // between, each of which would end that much later.
        const std::uint32_t slice = wait.NextSliceMs();
        const bool asked = wait.Last() || waiting.On();
        const std::uint32_t code = Acquire(1, name.c_str(), request.owner->c_str(), nullptr,
                                           asked ? &holder : nullptr, slice);
        // The platform's word on this call, before anything else the library
        // does on this thread replaces it.
        const platform::Refusal reason = platform::LastRefusal();
        if (code == LockTaken) return std::nullopt;
        if (const int interrupted = InterruptStatus()) return interrupted;
        if (code == LockHeldElsewhere) {
            const Text holderName = holder != nullptr ? Text(holder) : Text();
            if (wait.Over()) {
                // A slice that ran past the end of the wait, the cluster slow
                // to answer, did not ask.
                const Text named = asked ? holderName : RecordedHolder(name);
                waiting.Clear();
                Err(HeldMessage(name, named) + "\n");
                return request.conflictStatus;
            }
            waiting.Show(name, holderName, static_cast<long>(wait.ElapsedSeconds()));
            continue;
        }
        // Refused: tried again within --wait unless it is for good, and
        // reported with the last reason when the wait has passed.
        const Refusal refusal =
            code == ErrorCreateFailed ? ExplainRefusal(name, reason) : Refusal{"unexpected result", true};
        const auto refused = [&] {
            waiting.Clear();
            Err(std::string("varno ") + command + ": cannot take " + Shown(name) + ": " + refusal.message + " (" +
                Hex(code) + ")\n");
            return kExitInternal;
        };
        if (refusal.lasting || wait.Over()) return refused();
        wait.Pause(kPauseMs);
        if (const int interrupted = InterruptStatus()) return interrupted;
        // No attempt once the wait is over: even one of no wait costs a
        // cluster a whole call.
        if (wait.Over()) return refused();
    }
}

int AwaitFree(const char* command, const LockRequest& request) {
    const Text& name = request.lockName;
    const WaitTime wait(request.waitSeconds);
    for (;;) {
        const std::optional<platform::MutexState> state = LookAtLock(name);
        const platform::Refusal reason = platform::LastRefusal();
        if (!state) {
            Err(std::string("varno ") + command + ": cannot look at " + Shown(name) + ": " + WhyNoClusterAnswer(name) +
                "\n");
            return kExitInternal;
        }
        if (*state == platform::MutexState::Unreadable) {
            // Looked at again within --wait when the platform says the
            // refusal may pass, as a lock is taken.
            const Refusal refusal = ExplainRefusal(name, reason);
            if (reason == platform::Refusal::None || refusal.lasting || wait.Over()) {
                Err(std::string("varno ") + command + ": cannot look at " + Shown(name) + ": " + refusal.message +
                    "\n");
                return kExitInternal;
            }
            wait.Pause(kPauseMs);
            if (const int interrupted = InterruptStatus()) return interrupted;
            LookAgain();
            continue;
        }
        if (*state != platform::MutexState::Held) return kExitSuccess;
        if (wait.Over()) {
            Err(HeldMessage(name, RecordedHolder(name)) + "\n");
            return request.conflictStatus;
        }
        wait.Pause(kPauseMs);
        if (const int interrupted = InterruptStatus()) return interrupted;
        LookAgain();
    }
}

}  // namespace varno::tool
