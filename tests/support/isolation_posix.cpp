/*
 * Either keeps the folders the run was given or makes a fresh tree below the temporary folder and
 * points the environment into it. RunGivesFolders decides, and both ways end in MakePrivate, which
 * makes a folder and its parents up to the root private. The result lives in the process
 * environment, which programs started later inherit, so a RunIsolation has to stand before a peer
 * is started or a store is opened. Folders that cannot be made private end the program, so that no
 * test runs on without them.
 */
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "support/isolation.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;

constexpr char kRootVariable[] = "VARNO_TEST_ROOT";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "test isolation: %s\n", what.c_str());
    std::exit(1);
}

// Unset, empty and relative values all count as absent. Normalizing lets Inside compare part by
// part: /r/../x becomes /x, which is not below /r.
std::optional<fs::path> AbsoluteVariable(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value).lexically_normal();
}

// Compares names only and follows no links. Against /r, /r/home gives "home" and is inside, /r2
// gives "../r2" and is not; /r itself gives "." and counts as inside.
bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Asks the account database and not HOME, which a run may already have pointed elsewhere. Empty
// when the account has no entry.
fs::path AccountHome() {
    const passwd* account = getpwuid(getuid());
    return account != nullptr && account->pw_dir != nullptr ? fs::path(account->pw_dir).lexically_normal() : fs::path();
}

// A root that holds the account's own home (/, or the home itself) would
// make the account's store one of the run's.
bool RunGivesFolders() {
    const auto root = AbsoluteVariable(kRootVariable);
    const auto home = AbsoluteVariable("HOME");
    if (!root || !home || !AbsoluteVariable("XDG_CONFIG_HOME") || !AbsoluteVariable("VARNO_NAMESPACE")) {
        return false;
    }
    const fs::path account = AccountHome();
    return Inside(*home, *root) && (account.empty() || !Inside(account, *root));
}

// A folder of the run's, 0700, made when missing.
void MakeFolder(const fs::path& folder) {
    if (mkdir(folder.c_str(), 0700) == 0) return;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link under this name is refused. An existing
    // folder with 0755 has 055 left after the mask and is narrowed to 0700.
    if (errno != EEXIST || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)) {
        Fail("cannot make " + folder.string() + " a private folder");
    }
}

// Root and each folder below it down to path; nothing outside root.
void MakePrivate(const fs::path& root, const fs::path& path) {
    if (!Inside(path, root)) return;
    fs::path folder = root;
    // Parents come first, since mkdir makes one level at a time: for /r/home/.config that is /r,
    // /r/home, then the folder itself.
    MakeFolder(folder);
    for (const fs::path& part : path.lexically_relative(root)) {
        // The relative path is "." when path is root, which is already made.
        if (part == ".") continue;
        folder /= part;
        MakeFolder(folder);
    }
}

void Point(const char* variable, const fs::path& root, const fs::path& path) {
    MakePrivate(root, path);
    setenv(variable, path.c_str(), 1);
}

}  // namespace

RunIsolation::RunIsolation(Isolation) {
    if (RunGivesFolders()) {
        const fs::path root = *AbsoluteVariable(kRootVariable);
        for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VARNO_NAMESPACE"}) {
            // XDG_RUNTIME_DIR may be unset here, as RunGivesFolders does not ask for it.
            if (const auto folder = AbsoluteVariable(variable)) MakePrivate(root, *folder);
        }
        // made_ stays false, so Leave does not remove folders that belong to whoever gave them.
        return;
    }
    std::error_code error;
    std::string root = (fs::temp_directory_path(error) / "varno-test-run-XXXXXX").string();
    // mkdtemp fills in the X's in place, so root holds the real name from here on.
    if (error || mkdtemp(root.data()) == nullptr) Fail("cannot make a folder for the run in " + root);
    root_ = root;
    made_ = true;
    // With this set, a program started from here finds its folders given and shares them.
    setenv(kRootVariable, root.c_str(), 1);
    Point("HOME", root_, root_ / "home");
    Point("XDG_CONFIG_HOME", root_, root_ / "home" / ".config");
    Point("XDG_RUNTIME_DIR", root_, root_ / "runtime");
    Point("VARNO_NAMESPACE", root_, root_ / "runtime" / "varno");
}

RunIsolation::~RunIsolation() { Leave(); }

void RunIsolation::Leave() {
    if (!made_) return;
    // Cleared first, so the destructor does nothing after an explicit Leave.
    made_ = false;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

fs::path RunRoot() { return AbsoluteVariable(kRootVariable).value_or(fs::path()); }

}  // namespace varno::test
