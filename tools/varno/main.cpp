// varno: the library's locks for scripts and the command line.
//   varno run NAME [--owner TEXT] [--wait SECONDS] [--conflict-exit-code N] -- COMMAND [ARG...]
//   varno holder NAME
//   varno list [--json]
//   varno status NAME
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"
#include "platform/platform.h"
#include "store/holder_list.h"
#include "system.h"

namespace varno::tool {
namespace {

constexpr int kExitConflict = 1;
constexpr int kExitNoHolder = 2;
constexpr int kExitAbandoned = 3;
constexpr int kExitUsage = 64;
constexpr int kExitInternal = 70;
constexpr double kOneWaitSeconds = 2.0;

constexpr char kUsage[] =
    "usage: varno COMMAND [ARG...]\n"
    "\n"
    "Named locks shared by the programs of one user, with the holder's name.\n"
    "\n"
    "commands:\n"
    "  run NAME [OPTIONS] -- COMMAND [ARG...]   run COMMAND while holding NAME\n"
    "  holder NAME                              print the recorded holder of NAME\n"
    "  list [--json]                            every recorded lock name and its holder\n"
    "  status NAME                              whether NAME is free, held or abandoned\n"
    "\n"
    "options: --help (also after a command), --version,\n"
    "  --cluster URLS (before the command): locks on an etcd cluster, as VARNO_CLUSTER\n"
    "\n"
    "exit status: 0 success; run: the command's own status; 1 the lock is held\n"
    "(run, status); 2 no holder is recorded (holder); 3 the lock is abandoned\n"
    "(status); 64 wrong usage; 70 internal failure; 126/127 the command cannot\n"
    "be run / is not found.\n";

constexpr char kRunUsage[] =
    "usage: varno run NAME [--owner TEXT] [--wait SECONDS] [--conflict-exit-code N] -- COMMAND [ARG...]\n"
    "\n"
    "Takes the lock NAME, runs COMMAND while holding it, and gives it up when\n"
    "COMMAND ends, however it ends. When another holds NAME, prints who and\n"
    "exits with the conflict code.\n"
    "\n"
    "  --owner TEXT             the holder name to record (default: user@host (pid N))\n"
    "  --wait SECONDS           keep trying for this long (default: one attempt)\n"
    "  --conflict-exit-code N   exit status when the lock is held (default 1)\n"
    "\n"
    "exit status: COMMAND's own; the conflict code; 64 wrong usage; 70 internal\n"
    "failure; 126/127 COMMAND cannot be run / is not found.\n";

constexpr char kHolderUsage[] =
    "usage: varno holder NAME\n"
    "\n"
    "Prints the holder name recorded for NAME.\n"
    "\n"
    "exit status: 0 printed; 2 no holder is recorded; 64 wrong usage.\n";

constexpr char kListUsage[] =
    "usage: varno list [--json]\n"
    "\n"
    "Prints every recorded lock name with its holder, as a table or as JSON\n"
    "([{\"lock\": ..., \"holder\": ...}, ...]).\n"
    "\n"
    "exit status: 0 listed; 64 wrong usage; 70 the record cannot be read.\n";

constexpr char kStatusUsage[] =
    "usage: varno status NAME\n"
    "\n"
    "Says whether NAME is free, held (and by whom) or abandoned by a holder that\n"
    "ended without giving it up, without taking it or changing the record.\n"
    "\n"
    "exit status: 0 free; 1 held; 3 abandoned; 64 wrong usage.\n";

void Out(const std::string& text) { Write(stdout, text); }
void Err(const std::string& text) { Write(stderr, text); }

bool Is(const Text& word, const char* ascii) {
    std::size_t i = 0;
    for (; ascii[i] != 0; ++i) {
        if (i >= word.size() || word[i] != static_cast<VarnoChar>(ascii[i])) return false;
    }
    return i == word.size();
}

bool StartsWith(const Text& word, const char* ascii) {
    for (std::size_t i = 0; ascii[i] != 0; ++i) {
        if (i >= word.size() || word[i] != static_cast<VarnoChar>(ascii[i])) return false;
    }
    return true;
}

int UsageError(const char* command, const std::string& message) {
    Err(std::string("varno") + (command != nullptr ? std::string(" ") + command : "") + ": " + message +
        "\nTry 'varno " + (command != nullptr ? std::string(command) + " " : "") + "--help'.\n");
    return kExitUsage;
}

// A lock name as the library takes it: 1 to 260 units.
bool IsLockName(const Text& name) { return !name.empty() && name.size() <= 260; }

std::optional<double> ParseSeconds(const Text& text) {
    const std::string digits = ToUtf8(text);
    if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size() || seconds < 0 || seconds > 1e9) return std::nullopt;
    return seconds;
}

std::optional<int> ParseExitCode(const Text& text) {
    const std::string digits = ToUtf8(text);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int code = std::atoi(digits.c_str());
    return code <= 255 ? std::optional<int>(code) : std::nullopt;
}

std::string Hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

std::string HeldMessage(const Text& name, const Text& holder) {
    return ToUtf8(name) + (holder.empty() ? " is held; no holder is recorded" : " is held by " + ToUtf8(holder));
}

std::string LockFailure(const Text& name, std::uint32_t code) {
    std::string why = code == ErrorCreateFailed
                          ? "the name is refused, is used by another kind of object, or too many locks are held"
                          : "unexpected result";
    return "varno run: cannot take " + ToUtf8(name) + ": " + why + " (" + Hex(code) + ")\n";
}

// The waiting line, rewritten in place on a terminal.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}
    ~Progress() { Clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Show(const Text& name, const Text& holder, long seconds) {
        if (!shown_) return;
        std::string line = "waiting for " + ToUtf8(name) +
                           (holder.empty() ? std::string() : " (held by " + ToUtf8(holder) + ")") + ", " +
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

int Run(const std::vector<Text>& arguments) {
    std::optional<Text> name;
    Text owner = DefaultOwner();
    double waitSeconds = 0;
    int conflictCode = kExitConflict;
    std::vector<Text> command;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Text& word = arguments[i];
        const auto value = [&](const char* option) -> std::optional<Text> {
            const Text prefix = FromUtf8(std::string(option) + "=");
            if (StartsWith(word, (std::string(option) + "=").c_str())) return word.substr(prefix.size());
            if (i + 1 < arguments.size()) return arguments[++i];
            return std::nullopt;
        };
        const auto matches = [&](const char* option) {
            return Is(word, option) || StartsWith(word, (std::string(option) + "=").c_str());
        };
        if (Is(word, "--")) {
            command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            break;
        }
        if (Is(word, "--help") || Is(word, "-h")) {
            Out(kRunUsage);
            return 0;
        }
        if (matches("--owner")) {
            const std::optional<Text> text = value("--owner");
            if (!text) return UsageError("run", "--owner needs a text");
            owner = *text;
        } else if (matches("--wait")) {
            const std::optional<Text> text = value("--wait");
            const std::optional<double> seconds = text ? ParseSeconds(*text) : std::nullopt;
            if (!seconds) return UsageError("run", "--wait needs a number of seconds");
            waitSeconds = *seconds;
        } else if (matches("--conflict-exit-code")) {
            const std::optional<Text> text = value("--conflict-exit-code");
            const std::optional<int> code = text ? ParseExitCode(*text) : std::nullopt;
            if (!code) return UsageError("run", "--conflict-exit-code needs a status from 0 to 255");
            conflictCode = *code;
        } else if (StartsWith(word, "-") && word.size() > 1) {
            return UsageError("run", "unknown option '" + ToUtf8(word) + "'");
        } else if (!name) {
            name = word;
        } else {
            command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            break;
        }
    }
    if (!name) return UsageError("run", "missing lock name");
    if (!IsLockName(*name)) return UsageError("run", "a lock name has 1 to 260 characters");
    if (command.empty()) return UsageError("run", "missing command");

    CatchInterrupts();
    Progress progress(IsTerminal(stderr) && waitSeconds > kOneWaitSeconds);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const VarnoChar* holder = nullptr;
        const std::uint32_t code = Lock(1, name->c_str(), owner.c_str(), nullptr, &holder);
        if (code == LockTaken) break;
        if (code != LockHeldElsewhere) {
            progress.Clear();
            Err(LockFailure(*name, code));
            return kExitInternal;
        }
        const Text holderName = holder != nullptr ? Text(holder) : Text();
        if (const int interrupted = InterruptStatus()) return interrupted;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (waited.count() >= waitSeconds) {
            progress.Clear();
            Err(HeldMessage(*name, holderName) + "\n");
            return conflictCode;
        }
        progress.Show(*name, holderName, static_cast<long>(waited.count()));
    }
    progress.Clear();

    // Nothing between taking and giving up can leave the tool but the
    // command's end: interrupts are caught and passed on to it.
    const int interrupted = InterruptStatus();
    if (ClusterMode()) ExportFencingToken(*name);
    const int status = interrupted != 0 ? interrupted : RunCommand(command);
    const std::uint32_t unlocked = Unlock(1, name->c_str());
    if (unlocked != Unlocked) Err("varno run: giving up " + ToUtf8(*name) + " returned " + Hex(unlocked) + "\n");
    return status;
}

// The one lock name a command takes, after its --help.
std::optional<int> SingleName(const char* command, const char* usage, const std::vector<Text>& arguments, Text& name) {
    if (arguments.size() == 1 && (Is(arguments[0], "--help") || Is(arguments[0], "-h"))) {
        Out(usage);
        return 0;
    }
    if (arguments.empty()) return UsageError(command, "missing lock name");
    if (arguments.size() > 1) return UsageError(command, "one lock name, and nothing after it");
    if (StartsWith(arguments[0], "-") && arguments[0].size() > 1) {
        return UsageError(command, "unknown option '" + ToUtf8(arguments[0]) + "'");
    }
    if (!IsLockName(arguments[0])) return UsageError(command, "a lock name has 1 to 260 characters");
    name = arguments[0];
    return std::nullopt;
}

Text RecordedHolder(const Text& name) {
    if (ClusterMode()) return ClusterRecordedHolder(name);
    VarnoChar holder[store::kMaxNameUnits + 1]{};
    store::ReadHolderName(name.c_str(), holder);
    return holder;
}

int Holder(const std::vector<Text>& arguments) {
    Text name;
    if (const std::optional<int> done = SingleName("holder", kHolderUsage, arguments, name)) return *done;
    const Text holder = RecordedHolder(name);
    if (holder.empty()) {
        Err("no holder is recorded for " + ToUtf8(name) + "\n");
        return kExitNoHolder;
    }
    Out(ToUtf8(holder) + "\n");
    return 0;
}

int Status(const std::vector<Text>& arguments) {
    Text name;
    if (const std::optional<int> done = SingleName("status", kStatusUsage, arguments, name)) return *done;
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
            Out(ToUtf8(name) + " is free\n");
            return 0;
        case platform::MutexState::Held:
            Out(HeldMessage(name, holder) + "\n");
            return kExitConflict;
        case platform::MutexState::Abandoned:
            Out(ToUtf8(name) + " is abandoned" + (holder.empty() ? "" : " (last held by " + ToUtf8(holder) + ")") +
                "\n");
            return kExitAbandoned;
    }
    return kExitInternal;
}

std::string JsonString(const Text& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<std::uint16_t>(text[i]);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool paired = high && i + 1 < text.size() && static_cast<std::uint16_t>(text[i + 1]) >= 0xDC00 &&
                            static_cast<std::uint16_t>(text[i + 1]) <= 0xDFFF;
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit < 0x20 || (unit >= 0xD800 && unit <= 0xDFFF && !paired)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unit);
            out += escape;
        } else if (paired) {
            out += ToUtf8(text.substr(i, 2));
            ++i;
        } else {
            out += ToUtf8(text.substr(i, 1));
        }
    }
    return out + "\"";
}

// Characters, for lining up columns.
std::size_t Width(const std::string& utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

int List(const std::vector<Text>& arguments) {
    bool json = false;
    for (const Text& word : arguments) {
        if (Is(word, "--help") || Is(word, "-h")) {
            Out(kListUsage);
            return 0;
        }
        if (!Is(word, "--json")) return UsageError("list", "unknown argument '" + ToUtf8(word) + "'");
        json = true;
    }
    std::vector<std::pair<Text, Text>> records;
    const auto collect = [](void* context, const VarnoChar* lockName, const VarnoChar* holderName) {
        static_cast<std::vector<std::pair<Text, Text>>*>(context)->emplace_back(lockName, holderName);
        return true;
    };
    if (ClusterMode() ? !ListClusterRecords(records) : !store::ListHolderNames(collect, &records)) {
        Err("varno list: cannot read the record of holder names\n");
        return kExitInternal;
    }
    std::sort(records.begin(), records.end());
    if (json) {
        std::string out = "[";
        for (std::size_t i = 0; i < records.size(); ++i) {
            out += (i == 0 ? "\n  " : ",\n  ");
            out +=
                "{\"lock\": " + JsonString(records[i].first) + ", \"holder\": " + JsonString(records[i].second) + "}";
        }
        Out(out + (records.empty() ? "]\n" : "\n]\n"));
        return 0;
    }
    if (records.empty()) {
        Err("no holder names are recorded\n");
        return 0;
    }
    std::size_t width = Width("LOCK");
    for (const auto& record : records) width = std::max(width, Width(ToUtf8(record.first)));
    std::string out = "LOCK" + std::string(width - Width("LOCK") + 2, ' ') + "HOLDER\n";
    for (const auto& [lock, holder] : records) {
        const std::string lockText = ToUtf8(lock);
        out += lockText + std::string(width - Width(lockText) + 2, ' ') + ToUtf8(holder) + "\n";
    }
    Out(out);
    return 0;
}

}  // namespace

int Main(const std::vector<Text>& arguments) {
    if (arguments.empty()) {
        Err(kUsage);
        return kExitUsage;
    }
    if (IsClusterOption(arguments[0])) return WithClusterOption(arguments, Main);
    const Text& command = arguments[0];
    const std::vector<Text> rest(arguments.begin() + 1, arguments.end());
    if (Is(command, "--help") || Is(command, "-h") || Is(command, "help")) {
        Out(kUsage);
        return 0;
    }
    if (Is(command, "--version")) {
        Out("varno " VARNO_VERSION "\n");
        return 0;
    }
    if (Is(command, "run")) return Run(rest);
    if (Is(command, "holder")) return Holder(rest);
    if (Is(command, "list")) return List(rest);
    if (Is(command, "status")) return Status(rest);
    if (StartsWith(command, "-")) return UsageError(nullptr, "unknown option '" + ToUtf8(command) + "'");
    return UsageError(nullptr, "unknown command '" + ToUtf8(command) + "'");
}

}  // namespace varno::tool
