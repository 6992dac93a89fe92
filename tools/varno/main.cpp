// varno: the library's locks for scripts and the command line.
//   varno run NAME [--owner TEXT] [-n] [-w SECONDS] [-E N] [--] COMMAND [ARG...]
//   varno holder [--json] [--] NAME
//   varno list [--json]
//   varno status [--json] [--] NAME
//   varno hold NAME [--owner TEXT] [-n] [-w SECONDS] [-E N] [--until-exit PID]
//   varno release NAME
//   varno wait NAME [-w SECONDS] [-E N]
//   varno forget NAME... | --free --older-than DAYS
#include <optional>
#include <string>
#include <vector>

#include "cluster.h"
#include "cluster/settings.h"
#include "commands.h"
#include "common/limits.h"
#include "exit_codes.h"
#include "system.h"

namespace varno::tool {
namespace {

constexpr char kUsage[] =
    "usage: varno COMMAND [ARG...]\n"
    "\n"
    "Named locks shared by the programs of one user, with the holder's name.\n"
    "\n"
    "commands:\n"
    "  run NAME [OPTIONS] -- COMMAND [ARG...]   run COMMAND while holding NAME\n"
    "  hold NAME [OPTIONS]                      hold NAME until release, or until the caller ends\n"
    "  release NAME                             give up what hold holds\n"
    "  wait NAME [-w SECONDS]                   wait until NAME is free, without taking it\n"
    "  holder [--json] [--] NAME                print the recorded holder of NAME\n"
    "  list [--json]                            every recorded lock, its state and holder\n"
    "  status [--json] [--] NAME                whether NAME is free, held or abandoned\n"
    "  forget NAME... | --free --older-than DAYS  remove records of locks nobody holds\n"
    "\n"
    "options: --help (also after a command), -V/--version,\n"
    "  --cluster URLS (before the command): locks on an etcd cluster, as VARNO_CLUSTER\n"
    "\n";

// A status below zero stands for one the tool cannot name in advance: ExitStatuses prints its
// meaning without a number.
const StatusMeaning kStatuses[] = {
    {kExitSuccess, "success"},
    {-1, "run: COMMAND's own status"},
    {kExitHeld, "the lock is held"},
    {kExitNoHolder, "no holder is recorded (holder), or none keeps it (release)"},
    {kExitAbandoned, "the lock is abandoned (status)"},
    {kExitUsage, "wrong usage"},
    {kExitUnavailable, "not available here (hold and release on Windows)"},
    {kExitInternal, "the lock or its record is refused or cannot be read (the message says why)"},
    {kExitLockLost, "the lock was lost while held (run, release)"},
    {kExitCannotRun, "COMMAND cannot be run"},
    {kExitNotFound, "COMMAND is not found"},
    {kExitSignalBase, "COMMAND or the wait ended by signal N"},
};

// The setting's range, checked before any cluster command: a value out of
// it would otherwise leave the lease at its default unsaid.
std::optional<int> RefusedClusterSetting() {
    // Outside cluster mode the variable is not read, so a bad value left in the environment does
    // not stop work with local locks.
    if (!ClusterMode()) return std::nullopt;
    const std::string ttl = cluster::Setting("VARNO_CLUSTER_TTL");
    // An empty value counts as unset and keeps the default; a 0 from ParseTtlSeconds marks a value
    // that is refused.
    if (ttl.empty() || cluster::ParseTtlSeconds(ttl) != 0) return std::nullopt;
    Err("varno: VARNO_CLUSTER_TTL is '" + Shown(FromUtf8(ttl)) + "': a lease lives whole seconds from " +
        std::to_string(cluster::kMinTtlSeconds) + " to " + std::to_string(cluster::kMaxTtlSeconds) +
        "; unset it for the default of " + std::to_string(cluster::kDefaultTtlSeconds) + "\n");
    return kExitUsage;
}

}  // namespace

void Out(const std::string& utf8) { Write(stdout, utf8); }
void Err(const std::string& utf8) { Write(stderr, utf8); }

// Compares unit by unit without converting word, so ascii must be plain ASCII. The last test makes
// it a whole match: for the word "--jsonx" against "--json" the loop ends at i = 6 while the word
// has 7 units, so the answer is false.
bool Is(const Text& word, const char* ascii) {
    std::size_t i = 0;
    for (; ascii[i] != 0; ++i) {
        if (i >= word.size() || word[i] != static_cast<VarnoChar>(ascii[i])) return false;
    }
    return i == word.size();
}

// A word shorter than the prefix fails where it runs out, before it is read past its end.
bool StartsWith(const Text& word, const char* ascii) {
    for (std::size_t i = 0; ascii[i] != 0; ++i) {
        if (i >= word.size() || word[i] != static_cast<VarnoChar>(ascii[i])) return false;
    }
    return true;
}

bool IsHelp(const Text& word) { return Is(word, "--help") || Is(word, "-h"); }

// "-" alone is a name, as it is for most tools.
bool IsOption(const Text& word) { return StartsWith(word, "-") && word.size() > 1; }

// command is null when no command has been recognised, and then the message and the hint name
// varno alone. With "status" the hint reads: Try 'varno status --help'. The result is meant to be
// returned as the exit status.
int UsageError(const char* command, const std::string& message) {
    const std::string named = command != nullptr ? std::string(" ") + command : std::string();
    Err("varno" + named + ": " + message + "\nTry 'varno" + named + " --help'.\n");
    return kExitUsage;
}

// Fills line word by word and moves it to out when the next word does not fit. Widths are counted
// in bytes, which match columns as long as the meanings are ASCII.
std::string ExitStatuses(const StatusMeaning* meanings, std::size_t count) {
    constexpr std::size_t kWidth = 76;
    std::string out, line = "exit status:";
    for (std::size_t i = 0; i < count; ++i) {
        const StatusMeaning& meaning = meanings[i];
        // The signal base is shown with +N because the real status depends on the signal. The
        // space after a number makes it a word of its own, so a line may break between it and its
        // meaning.
        std::string item = meaning.status < 0                  ? std::string()
                           : meaning.status == kExitSignalBase ? std::to_string(kExitSignalBase) + "+N "
                                                               : std::to_string(meaning.status) + " ";
        item += meaning.meaning;
        item += i + 1 < count ? ";" : ".";
        // Words stay together; a line breaks between them.
        std::size_t start = 0;
        while (start < item.size()) {
            std::size_t end = item.find(' ', start);
            if (end == std::string::npos) end = item.size();
            const std::string word = item.substr(start, end - start);
            // The 1 is the space before the word. With 70 bytes in line, a word of 5 makes 76 and
            // stays, while a word of 6 makes 77 and starts the next line. A word longer than the
            // width is not split.
            if (line.size() + 1 + word.size() > kWidth) {
                out += line + "\n";
                line = word;
            } else {
                line += " " + word;
            }
            // After the last word end is item.size(), so start passes it and the loop stops.
            start = end + 1;
        }
    }
    // The last line has not been moved to out yet; with a count of 0 the result is the heading
    // alone.
    return out + line + "\n";
}

// The length is counted in units of Text, so a character made of several units uses up several.
bool IsLockName(const Text& name) { return !name.empty() && name.size() <= kMaxLockNameUnits; }

// Gives back an exit status when the command is already finished (help shown or wrong usage), or
// nothing when name is ready to use. Words are judged from left to right and the first that
// decides wins: "a b --help" is refused at b, before the help is seen. name and *json may be
// written even when a status comes back, so use them only after an empty result.
std::optional<int> ParseSingleName(const char* command, const std::string& usage, const std::vector<Text>& arguments,
                                   Text& name, bool* json) {
    bool options = true;  // until "--": after it a word that starts with "-" is a name
    bool named = false;
    for (const Text& word : arguments) {
        // Only the first "--" ends the options. After it "--json" is a name, and so is a second
        // "--".
        if (options && Is(word, "--")) {
            options = false;
        } else if (options && IsHelp(word)) {
            Out(usage);
            return kExitSuccess;
        } else if (options && json != nullptr && Is(word, "--json")) {
            *json = true;
        } else if (options && IsOption(word)) {
            // --json ends here too when the caller passes no json pointer.
            return UsageError(command, "unknown option '" + Shown(word) + "'");
        } else if (named) {
            return UsageError(command, "one lock name, and nothing after it");
        } else {
            name = word;
            named = true;
        }
    }
    if (!named) return UsageError(command, "missing lock name");
    // An empty argument still sets named, so it passes the test for a missing name and is stopped
    // here by its length.
    if (!IsLockName(name)) {
        return UsageError(command, "a lock name has 1 to " + std::to_string(kMaxLockNameUnits) + " characters");
    }
    return std::nullopt;
}

std::string HeldMessage(const Text& name, const Text& holder) {
    return Shown(name) + (holder.empty() ? " is held; no holder is recorded" : " is held by " + Shown(holder));
}

int Main(const std::vector<Text>& arguments) {
    if (arguments.empty()) {
        // With no arguments the usage is an error on stderr; the same text asked for with --help
        // goes to stdout and counts as success.
        Err(kUsage + ExitStatuses(kStatuses));
        return kExitUsage;
    }
    // Looked for before the first word is taken as a command, and before the setting check below,
    // which asks ClusterMode().
    if (IsClusterOption(arguments[0])) return WithClusterOption(arguments, Main);
    const Text& command = arguments[0];
    const std::vector<Text> rest(arguments.begin() + 1, arguments.end());
    if (IsHelp(command) || Is(command, "help")) {
        Out(kUsage + ExitStatuses(kStatuses));
        return kExitSuccess;
    }
    if (Is(command, "--version") || Is(command, "-V")) {
        Out("varno " VARNO_VERSION "\n");
        return kExitSuccess;
    }
    // Comes after help and version, so a bad VARNO_CLUSTER_TTL does not keep them from answering,
    // and before the dispatch, so no command starts with it. In cluster mode it also comes before
    // a command's own --help.
    if (const std::optional<int> refused = RefusedClusterSetting()) return *refused;
    if (Is(command, "run")) return Run(rest);
    if (Is(command, "hold")) return Hold(rest);
    if (Is(command, "release")) return Release(rest);
    if (Is(command, "wait")) return Wait(rest);
    if (Is(command, "holder")) return Holder(rest);
    if (Is(command, "list")) return List(rest);
    if (Is(command, "status")) return Status(rest);
    if (Is(command, "forget")) return Forget(rest);
    // StartsWith rather than IsOption, so that a lone "-" is reported as an option too; in this
    // place it cannot be a lock name.
    if (StartsWith(command, "-")) return UsageError(nullptr, "unknown option '" + Shown(command) + "'");
    return UsageError(nullptr, "unknown command '" + Shown(command) + "'");
}

}  // namespace varno::tool
