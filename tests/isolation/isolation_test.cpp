// The locks and holder names of the suite and of the peer it starts are the
// run's own: the namespace and store in use are not the account's.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/isolation.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/table_view.h"
#endif

namespace varno::test {
namespace {

#if defined(_WIN32)

TEST(Isolation, StoreInUseIsTheRunsOwnKey) {
    const std::wstring key = StandInKey();
    EXPECT_EQ(key.rfind(L"SOFTWARE\\VarnoTests\\", 0), 0u);
}

// The value as the registry holds it below the run's key, reached from the
// user's hive by its whole path, not through HKEY_CURRENT_USER.
std::string RecordBelowTheRunsKey(const Text& name) {
    const std::wstring path = StandInKey() + L"\\SOFTWARE\\Quenlight\\Common\\VARNO";
    HKEY key = nullptr;
    if (RegOpenKeyExW(UserHive(), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
    wchar_t value[257] = {};  // the store's 512 bytes and a zero
    DWORD size = sizeof value - sizeof value[0];
    const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? ToUtf8(value) : "(no value)";
}

void ExpectInTheRunsOwnPlace(const Text& name, const std::string& owner) {
    EXPECT_EQ(RecordBelowTheRunsKey(name), owner);
}

#else

namespace fs = std::filesystem;

fs::path Variable(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? fs::path(value).lexically_normal() : fs::path();
}

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// A path, not a look at the account's folders: the tests never touch them.
TEST(Isolation, FoldersInUseAreTheRunsOwnAndPrivate) {
    const fs::path root = RunRoot();
    ASSERT_FALSE(root.empty());
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const fs::path accountHome = fs::path(account->pw_dir).lexically_normal();
    const fs::path login = "/run/user/" + std::to_string(getuid());
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VARNO_NAMESPACE"}) {
        SCOPED_TRACE(variable);
        const fs::path folder = Variable(variable);
        ASSERT_TRUE(folder.is_absolute());
        EXPECT_TRUE(Inside(folder, root));
        EXPECT_NE(folder, accountHome);
        EXPECT_FALSE(Inside(folder, accountHome / ".config"));
        EXPECT_FALSE(Inside(folder, login));
        struct stat info {};
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 077, 0u);
        EXPECT_EQ(info.st_uid, geteuid());
    }
    EXPECT_FALSE(Inside(root, "/tmp/varno-" + std::to_string(geteuid())));
}

void ExpectInTheRunsOwnPlace(const Text& name, const std::string& owner) {
    EXPECT_NE(TableView().Find(name), nullptr);
    const fs::path store = StoreFolder();
    EXPECT_TRUE(Inside(store, Variable("XDG_CONFIG_HOME")));
    EXPECT_FALSE(fs::is_empty(store));
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), owner);
}

#endif

TEST(Isolation, LocksOfTheSuiteAndItsPeerAreTheRunsOwn) {
    const Text mine = UniqueName("isolated-suite");
    const Text peers = UniqueName("isolated-peer");
    ASSERT_EQ(TimedLock(mine, "suite").code, LockTaken);
    Peer peer;
    ASSERT_EQ(PeerLock(peer, peers, "peer").code, LockTaken);
    const std::vector<std::pair<Text, std::string>> held = {{mine, "suite"}, {peers, "peer"}};
    for (const auto& [name, owner] : held) {
        SCOPED_TRACE(owner);
        ExpectInTheRunsOwnPlace(name, owner);
    }
    EXPECT_EQ(PeerUnlock(peer, peers).code, Unlocked);
    EXPECT_EQ(TimedUnlock(mine).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
