// What the Windows tool lacks: hold and release, which need a holder process
// that release can find, say so with a status of their own; and the causes
// of a refusal, of which the Windows library tells only another build apart.
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "platform/platform.h"
#include "refusal.h"

namespace varno::tool {
namespace {

int Unavailable(const char* command, const std::vector<Text>& arguments) {
    for (const Text& word : arguments) {
        if (Is(word, "--")) break;
        if (IsHelp(word)) {
            Out(std::string("usage: varno ") + command +
                " [OPTIONS] [--] NAME\n\nNot available on Windows: use 'varno run'.\n\n" +
                "exit status: " + std::to_string(kExitUnavailable) + " not available on Windows.\n");
            return kExitSuccess;
        }
    }
    Err(std::string("varno ") + command +
        ": not available on Windows; run the part of the script that needs the lock under 'varno run'\n");
    return kExitUnavailable;
}

}  // namespace

int Hold(const std::vector<Text>& arguments) { return Unavailable("hold", arguments); }
int Release(const std::vector<Text>& arguments) { return Unavailable("release", arguments); }

RefusalFacts FindNamespaceRefusal() { return {}; }
RefusalFacts FindRefusal(const Text&) {
    if (const long other = platform::NamespaceInUseByAnotherBuild(); other != 0) {
        return {RefusalCause::AnotherBuild, other > 0 ? std::to_string(other) : std::string()};
    }
    return {};
}

}  // namespace varno::tool
