// varno: the library's locks for scripts and the command line.
//   varno run NAME [--owner TEXT] [-n] [-w SECONDS] [-E N] [--] COMMAND [ARG...]
//   varno holder [--json] [--] NAME
//   varno list [--json]
//   varno status [--json] [--] NAME
#include <string>
#include <vector>

#include "cluster.h"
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
    "  holder [--json] [--] NAME                print the recorded holder of NAME\n"
    "  list [--json]                            every recorded lock, its state and holder\n"
    "  status [--json] [--] NAME                whether NAME is free, held or abandoned\n"
    "  forget NAME... | --free --older-than DAYS  remove records of locks nobody holds\n"
    "\n"
    "options: --help (also after a command), -V/--version,\n"
    "  --cluster URLS (before the command): locks on an etcd cluster, as VARNO_CLUSTER\n"
    "\n"
    "exit status: 0 success; run: the command's own status; 1 the lock is held\n"
    "(run, status); 2 no holder is recorded (holder); 3 the lock is abandoned\n"
    "(status); 64 wrong usage; 70 internal failure; 126/127 the command cannot\n"
    "be run / is not found.\n";

}  // namespace

void Out(const std::string& utf8) { Write(stdout, utf8); }
void Err(const std::string& utf8) { Write(stderr, utf8); }

// The length test comes before the indexing, so a word shorter than ascii is refused without
// reading past its end. The final comparison refuses longer words: "--json" against "--" leaves
// the loop with i at 2, and its size is 6.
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

bool IsHelp(const Text& word) { return Is(word, "--help") || Is(word, "-h"); }

// "-" alone is a name, as it is for most tools.
bool IsOption(const Text& word) { return StartsWith(word, "-") && word.size() > 1; }

// With a null command both lines name the tool alone, as in "varno: missing..." and "Try 'varno
// --help'"; with "list" they say "varno list".
int UsageError(const char* command, const std::string& message) {
    const std::string named = command != nullptr ? std::string(" ") + command : std::string();
    Err("varno" + named + ": " + message + "\nTry 'varno" + named + " --help'.\n");
    return kExitUsage;
}

// The length is counted in VarnoChar units, so a character that takes several units counts as
// several.
bool IsLockName(const Text& name) { return !name.empty() && name.size() <= kMaxLockNameUnits; }

// No value means that name holds a valid lock name and the command goes on. The flag behind json
// is only ever set to true, so the caller must start it as false. Help ends the parsing as soon as
// it is met, even after a name, but an error in an earlier word is reported first.
std::optional<int> ParseSingleName(const char* command, const char* usage, const std::vector<Text>& arguments,
                                   Text& name, bool* json) {
    bool options = true;  // until "--": after it a word that starts with "-" is a name
    bool named = false;
    for (const Text& word : arguments) {
        if (options && Is(word, "--")) {
            // Only the first "--" is dropped. In "-- --" the second one is taken as the lock name.
            options = false;
        } else if (options && IsHelp(word)) {
            Out(usage);
            return kExitSuccess;
        } else if (options && json != nullptr && Is(word, "--json")) {
            *json = true;
        } else if (options && IsOption(word)) {
            // A command that passes no json pointer also ends here when given --json.
            return UsageError(command, "unknown option '" + Shown(word) + "'");
        } else if (named) {
            return UsageError(command, "one lock name, and nothing after it");
        } else {
            name = word;
            named = true;
        }
    }
    // An empty word counts as a name given, so it passes this test and is refused by the next one,
    // with the message about length.
    if (!named) return UsageError(command, "missing lock name");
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
        // Without any words the usage is an error, on stderr with status 64; when asked for, the
        // same text goes to stdout with status 0.
        Err(kUsage);
        return kExitUsage;
    }
    // This comes before the command is looked up, because the option stands in front of it. Main
    // hands itself over to be run on the words that follow, so they go through the same checks as
    // a plain command line.
    if (IsClusterOption(arguments[0])) return WithClusterOption(arguments, Main);
    const Text& command = arguments[0];
    // The command word is left out, so each command finds its own arguments from index 0. The test
    // for an empty list above keeps begin() + 1 within range.
    const std::vector<Text> rest(arguments.begin() + 1, arguments.end());
    if (IsHelp(command) || Is(command, "help")) {
        Out(kUsage);
        return kExitSuccess;
    }
    if (Is(command, "--version") || Is(command, "-V")) {
        Out("varno " VARNO_VERSION "\n");
        return kExitSuccess;
    }
    if (Is(command, "run")) return Run(rest);
    if (Is(command, "holder")) return Holder(rest);
    if (Is(command, "list")) return List(rest);
    if (Is(command, "status")) return Status(rest);
    if (Is(command, "forget")) return Forget(rest);
    // StartsWith is used here rather than IsOption, so a lone "-" is called an unknown option too;
    // as a lock name it would be accepted.
    if (StartsWith(command, "-")) return UsageError(nullptr, "unknown option '" + Shown(command) + "'");
    return UsageError(nullptr, "unknown command '" + Shown(command) + "'");
}

}  // namespace varno::tool
