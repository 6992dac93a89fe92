// VARNO.dll's cluster mode on the secured cluster, under Wine: the Windows
// tool takes a lock over TLS with a PKCS#12 client certificate and an etcd
// user, gives it up after its token expired, and is refused within the
// deadline, saying why, for every way of not being let in that Windows has.
// Found through VARNO_WINDOWS_BUILD and VARNO_WINEPREFIX as the other Wine
// tests are; skipped without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cluster/cluster_main.h"
#include "cluster/tls_fixture.h"
#include "cluster/tls_refusals.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

std::filesystem::path WindowsProgram(const char* name) {
    const char* build = std::getenv("VARNO_WINDOWS_BUILD");
    if (build == nullptr || build[0] == 0) return {};
    const std::filesystem::path program = std::filesystem::path(build) / name;
    return std::filesystem::exists(program) ? program : std::filesystem::path();
}

// `varno.exe run NAME -- varno-test-command.exe WORDS...` under Wine, with
// the settings changed as given (an empty value unsets the variable).
Ran RunWindowsTool(const std::string& name, const std::vector<std::string>& command,
                   const std::map<std::string, std::string>& changes = {}) {
    std::vector<std::string> words = {"wine", WindowsProgram("varno.exe").string(),
                                      "run",  name,
                                      "--",   WindowsProgram("varno-test-command.exe").string()};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(err[1], 2);
        if (const char* prefix = std::getenv("VARNO_WINEPREFIX"); prefix != nullptr && prefix[0] != 0) {
            setenv("WINEPREFIX", prefix, 1);
        }
        setenv("WINEDEBUG", "-all", 1);
        for (const auto& [variable, value] : changes) {
            if (value.empty()) {
                unsetenv(variable.c_str());
            } else {
                setenv(variable.c_str(), value.c_str(), 1);
            }
        }
        execvp("wine", argv.data());
        _exit(127);
    }
    close(err[1]);
    Ran ran;
    char buffer[4096];
    ssize_t got;
    while ((got = read(err[0], buffer, sizeof buffer)) > 0) ran.err.append(buffer, static_cast<std::size_t>(got));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

class WineSecured : public ::testing::Test {
protected:
    void SetUp() override {
        if (WindowsProgram("varno.exe").empty()) GTEST_SKIP() << "no Windows build (VARNO_WINDOWS_BUILD)";
    }
};

TEST_F(WineSecured, TheWindowsToolIsToldTheHolderAndTakesTheLockOnceFree) {
    const Text name = UniqueName("wine-tls-held");
    ASSERT_EQ(TimedLock(name, "linux holder").code, LockTaken);
    const Ran refused = RunWindowsTool(ToUtf8(name), {"exit", "0"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    // The Windows tool ends its lines as Windows does.
    EXPECT_EQ(refused.err, ToUtf8(name) + " is held by linux holder\r\n");
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    const Ran taken = RunWindowsTool(ToUtf8(name), {"exit", "0"});
    EXPECT_EQ(taken.status, 0) << taken.err;
}

TEST_F(WineSecured, UnlockAfterTheTokenExpiredGivesTheLockUp) {
    const Text name = UniqueName("wine-tls-expiry");
    // The command outlives the token the tool's Lock was given; the Unlock
    // after it must authenticate again.
    const int sleepMs = (RunSecurity().tokenTtlSeconds + 2) * 1000;
    const Ran ran = RunWindowsTool(ToUtf8(name), {"sleep", std::to_string(sleepMs)});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    const Answer after = TimedLock(name, "linux");
    EXPECT_EQ(after.code, LockTaken);
    EXPECT_LT(after.elapsedMs, kAtOnceMs);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

TEST_F(WineSecured, EveryWayOfNotBeingLetInIsRefusedInTimeAndSaysWhy) {
    for (const Refusal& refusal : Refusals(Build::Windows)) {
        // The two seconds of Lock, and Wine's start and end around them.
        ExpectRefused(refusal, RunWindowsTool(ToUtf8(UniqueName("wine-tls-refused")), {"exit", "0"}, refusal.changes),
                      5000);
    }
}

}  // namespace
}  // namespace varno::test
