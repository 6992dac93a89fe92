// VARNO.dll's cluster mode on the secured cluster, under Wine: the Windows
// tool takes a lock over TLS with a PKCS#12 client certificate and an etcd
// user, gives it up after its token expired, and is refused within the
// deadline, saying why, for every way of not being let in that Windows has.
// Found through VARNO_WINDOWS_BUILD and VARNO_WINEPREFIX as the other Wine
// tests are; skipped without them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster_main.h"
#include "cluster/run_program.h"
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

// A Windows program under Wine, with the settings changed as given (an
// empty value unsets the variable).
Ran RunWine(std::vector<std::string> words, const std::map<std::string, std::string>& changes = {}) {
    words.insert(words.begin(), "wine");
    std::map<std::string, std::string> settings = {{"WINEDEBUG", "-all"}};
    if (const char* prefix = std::getenv("VARNO_WINEPREFIX"); prefix != nullptr && prefix[0] != 0) {
        settings["WINEPREFIX"] = prefix;
    }
    for (const auto& [variable, value] : changes) settings[variable] = value;
    return RunProgram(std::move(words), settings);
}

// `varno.exe run NAME -- varno-test-command.exe WORDS...` under Wine.
Ran RunWindowsTool(const std::string& name, const std::vector<std::string>& command,
                   const std::map<std::string, std::string>& changes = {}) {
    std::vector<std::string> words = {WindowsProgram("varno.exe").string(), "run", name, "--",
                                      WindowsProgram("varno-test-command.exe").string()};
    words.insert(words.end(), command.begin(), command.end());
    return RunWine(words, changes);
}

// A CA's certificate in the user's ROOT store of the Wine prefix for as
// long as it lives: a root the system trusts.
class UserRoot {
public:
    explicit UserRoot(std::string pem) : pem_(std::move(pem)) {
        added_ = RunWine({WindowsProgram("varno-test-root-store.exe").string(), "add", pem_}).status == 0;
    }
    ~UserRoot() {
        if (added_) RunWine({WindowsProgram("varno-test-root-store.exe").string(), "remove", pem_});
    }
    UserRoot(const UserRoot&) = delete;
    UserRoot& operator=(const UserRoot&) = delete;
    bool added() const { return added_; }

private:
    std::string pem_;
    bool added_ = false;
};

// A TLS server that is no etcd member, on a loopback port: openssl's, with
// a certificate of the run's CA made for it with the extensions given.
class TlsServer {
public:
    TlsServer(const std::string& name, const std::string& extensions) {
        const std::filesystem::path folder = RunSecurity().certificates;
        const std::string ca = (folder / "ca").string();
        const std::string base = (folder / name).string();
        std::ofstream(base + ".ext") << extensions;
        const std::string make = "openssl req -newkey rsa:2048 -nodes -keyout '" + base + ".key' -out '" + base +
                                 ".csr' -subj '/O=varno test server' >/dev/null 2>&1 && openssl x509 -req -in '" +
                                 base + ".csr' -CA '" + ca + ".pem' -CAkey '" + ca + ".key' -CAcreateserial -out '" +
                                 base + ".pem' -days 2 -extfile '" + base + ".ext' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        port_ = FreePort();
        pid_ = fork();
        if (pid_ == 0) {
            const int nothing = open("/dev/null", O_RDWR);
            dup2(nothing, 0);
            dup2(nothing, 1);
            dup2(nothing, 2);
            const std::string accept = "127.0.0.1:" + std::to_string(port_);
            execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
                   (base + ".pem").c_str(), "-key", (base + ".key").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Up once it accepts.
        for (int i = 0; i < 100 && !Accepts(); ++i) usleep(50000);
    }
    ~TlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    bool up() const { return pid_ > 0 && Accepts(); }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    static int FreePort() {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(probe, reinterpret_cast<sockaddr*>(&address), size);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
        close(probe);
        return ntohs(address.sin_port);
    }
    bool Accepts() const {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool ok = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        return ok;
    }

    int port_ = 0;
    pid_t pid_ = -1;
};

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

// The CA file is the only trust: a member whose CA the user's ROOT store
// trusts is refused when VARNO_CLUSTER_CA names another CA, and taken with
// the CA file that names its own.
TEST_F(WineSecured, OnlyTheNamedCaIsTrustedNotTheUsersRoots) {
    const UserRoot trusted(Certificate("ca.pem"));
    ASSERT_TRUE(trusted.added());
    const Ran refused = RunWindowsTool(ToUtf8(UniqueName("wine-tls-root")), {"exit", "0"},
                                       {{"VARNO_CLUSTER_CA", Certificate("other-ca.pem")}});
    EXPECT_EQ(refused.status, 70) << refused.err;
    EXPECT_NE(refused.err.find("certificate of 127.0.0.1 not trusted"), std::string::npos) << refused.err;
    const Ran taken = RunWindowsTool(ToUtf8(UniqueName("wine-tls-root")), {"exit", "0"});
    EXPECT_EQ(taken.status, 0) << taken.err;
}

// A certificate of the right CA, naming the member's address, but made for
// clients alone, is no member's; the same made for servers passes the check
// (and the server, being no etcd, is refused for what it answers).
TEST_F(WineSecured, ACertificateNotForServersIsRefused) {
    const struct {
        const char* name;
        const char* usage;
        bool trusted;
    } cases[] = {{"clients-only", "clientAuth", false}, {"servers", "serverAuth", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TlsServer server(c.name, std::string("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=") + c.usage + "\n");
        ASSERT_TRUE(server.up());
        const Ran ran = RunWindowsTool(ToUtf8(UniqueName("wine-tls-usage")), {"exit", "0"},
                                       {{"VARNO_CLUSTER", server.Url()}});
        EXPECT_EQ(ran.status, 70) << ran.err;
        if (c.trusted) {
            EXPECT_EQ(ran.err.find("not trusted"), std::string::npos) << ran.err;
        } else {
            EXPECT_NE(ran.err.find("certificate of 127.0.0.1 not trusted (not for server authentication)"),
                      std::string::npos)
                << ran.err;
        }
    }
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
