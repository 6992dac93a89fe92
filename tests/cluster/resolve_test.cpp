// A member named by a host whose lookup never answers must cost a call no
// more than its share of the wait. The lookup is made inside private
// namespaces (user, mount, network) where /etc/resolv.conf names a resolver
// on loopback that takes every question and answers none, so no lookup can
// leave the machine. Natively the good member is a fake one on the same
// loopback. The Windows build's case (in the Wine suite, which names the
// Windows build) runs the Windows peer there too: Wine looks names up through
// the machine's own resolver, so the same namespaces hold for it. It gets a
// Wine prefix and server of its own inside them, and its good member is the
// real cluster, reached through a relay whose outgoing sockets were made
// before the child left the machine's network.
//
// Divisions: the private namespaces; the native case; the Windows case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/cluster_main.h"
#include "cluster/etcd.h"
#include "cluster/etcd_cluster.h"
#include "support/process.h"
#include "support/text.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

// What the child reports by its exit status.
constexpr int kAnswered = 0;
constexpr int kNotAnswered = 1;
constexpr int kNoNamespaces = 77;
constexpr int kNoWinePrefix = 78;

bool WriteFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// --- The private namespaces ------------------------------------------------

// Root of namespaces of its own (and of more, such as a process id
// namespace); false when this machine allows none.
bool EnterPrivateNamespaces(int more = 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | more) == 0) {
        return WriteFile("/proc/self/setgroups", "deny") &&
               WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
               WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return geteuid() == 0 && unshare(CLONE_NEWNS | CLONE_NEWNET | more) == 0;
}

bool LoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) close(fd);
    return up;
}

// /etc/resolv.conf, in this mount namespace alone, names 127.0.0.1.
bool ResolverOnLoopback(const std::filesystem::path& folder) {
    const std::filesystem::path conf = folder / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

int Listener(int type, std::uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (type == SOCK_STREAM && listen(fd, 16) != 0) return -1;
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Bound and never read: every question to 127.0.0.1:53 is taken, none
// answered.
bool SilentResolver() { return Listener(SOCK_DGRAM, 53) >= 0 && Listener(SOCK_STREAM, 53) >= 0; }

// Runs child in a process of its own, and says by its exit status how the
// calls went; skips the test where the namespaces are refused.
void ExpectAnsweredInChild(const std::function<int()>& child, std::chrono::seconds limit) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child());
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the calls did not come back";
    if (WEXITSTATUS(status) == kNoNamespaces) {
        GTEST_SKIP() << "no private user, mount and network namespaces here (unshare, or a mount in them, "
                        "refused): the lookup is not tested, since it must not leave the machine";
    }
    ASSERT_NE(WEXITSTATUS(status), kNoWinePrefix) << "no Wine prefix could be made for the case";
    EXPECT_EQ(WEXITSTATUS(status), kAnswered) << "a call waited on the lookup past its deadline";
}

// --- The native case -------------------------------------------------------

#if !defined(VARNO_WINDOWS_PEER_SUITE)

// A member that answers every request with an empty but well-formed answer.
void ServeGoodMember(int listener) {
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 13\r\n\r\n{\"header\":{}}";
        if (write(connection, answer.data(), answer.size()) < 0) {
        }
        close(connection);
    }
}

// The child's whole run, in its own namespaces; its exit status says how
// the calls went.
int CallPastAnUnansweredLookup(const std::filesystem::path& folder) {
    if (!EnterPrivateNamespaces() || !LoopbackUp() || !ResolverOnLoopback(folder) || !SilentResolver()) {
        return kNoNamespaces;
    }
    const int good = Listener(SOCK_STREAM, 0);
    if (good < 0) return kNoNamespaces;
    std::thread(ServeGoodMember, good).detach();
    EtcdClient client;
    if (!client.Configure("http://etcd-member.never-answers.test:2379,http://127.0.0.1:" +
                          std::to_string(PortOf(good)))) {
        return kNotAnswered;
    }
    // Twice: the second call finds the lookup still underway.
    for (int call = 0; call < 2; ++call) {
        Json answer;
        if (client.Call("/v3/kv/range", {{"key", "AA=="}}, Clock::now() + std::chrono::seconds(2), &answer) !=
            CallResult::Ok) {
            return kNotAnswered;
        }
    }
    return kAnswered;
}

TEST(NameResolution, ALookupThatNeverAnswersCostsACallOnlyItsShare) {
    const std::filesystem::path folder = RunFolder() / "resolve";
    std::filesystem::create_directories(folder);
    // The lookup's own timeouts come to 10 s and more; the calls, to 4 s.
    ExpectAnsweredInChild([&] { return CallPastAnUnansweredLookup(folder); }, std::chrono::seconds(30));
}

#else  // VARNO_WINDOWS_PEER_SUITE

// --- The Windows case ------------------------------------------------------

// More than the peer's connections to its one good member can come to.
constexpr int kOutgoingSockets = 32;

std::filesystem::path WindowsPeer() {
    const char* build = std::getenv("VARNO_WINDOWS_BUILD");
    if (build == nullptr || build[0] == 0) return {};
    const std::filesystem::path peer = std::filesystem::path(build) / "varno-peer.exe";
    return std::filesystem::exists(peer) ? peer : std::filesystem::path();
}

// The prefix the Wine suite runs in, which wine-session sets up.
std::filesystem::path BasePrefix() {
    const char* prefix = std::getenv("VARNO_WINEPREFIX");
    if (prefix == nullptr || prefix[0] == 0) return {};
    return std::filesystem::exists(std::filesystem::path(prefix) / "system.reg") ? prefix : std::filesystem::path();
}

// Copies bytes both ways between two connections until either ends.
void Pump(int inside, int outside) {
    pollfd ends[2] = {{inside, POLLIN, 0}, {outside, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        if (poll(ends, 2, -1) < 0) break;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            if (ends[i].revents == 0) continue;
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            open = got > 0 && write(ends[1 - i].fd, buffer, static_cast<std::size_t>(got)) == got;
        }
        if (!open) break;
    }
    close(inside);
    close(outside);
}

// Relays each connection made to listener inside to the real member at
// port, over one of the sockets made in the machine's own network.
void RelayToMember(int listener, std::vector<int> outgoing, std::uint16_t port) {
    sockaddr_in member{};
    member.sin_family = AF_INET;
    member.sin_port = htons(port);
    member.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int out : outgoing) {
        const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) break;
        if (connect(out, reinterpret_cast<sockaddr*>(&member), sizeof member) != 0) {
            close(in);
            close(out);
            continue;
        }
        std::thread(Pump, in, out).detach();
    }
}

// A prefix of the Windows case's own, served by a wineserver of its own: the
// base prefix's registry copied, its drive C: shared (the peer writes
// nothing there).
bool MakePrefix(const std::filesystem::path& base, const std::filesystem::path& prefix) {
    std::error_code error;
    std::filesystem::create_directories(prefix / "dosdevices", error);
    for (const char* file : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
        if (!error) std::filesystem::copy_file(base / file, prefix / file, error);
    }
    if (!error) std::filesystem::create_directory_symlink(base / "drive_c", prefix / "drive_c", error);
    if (!error) std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:", error);
    if (!error) std::filesystem::create_directory_symlink("/", prefix / "dosdevices" / "z:", error);
    return !error;
}

void UseWine(const std::filesystem::path& prefix) {
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
}

// Runs a Wine program to its end with nothing of the test's: the prefix's
// background processes, which the first program starts, keep what it has.
int RunWine(const std::vector<const char*>& arguments) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        std::vector<char*> argv;
        for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The Windows peer's answers to a lock and an unlock, twice: the second
// pair finds the first lookup still underway.
bool PeerTakesAndGivesUpTwice(const std::filesystem::path& peer) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("wine", "wine", peer.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE* replies = fdopen(out[0], "r");
    const std::string name = ToUtf8(UniqueName("wresolve"));
    bool answered = pid > 0 && replies != nullptr;
    const std::pair<std::string, std::uint32_t> calls[] = {{"lock " + name + " windows", LockTaken},
                                                           {"unlock " + name, Unlocked}};
    for (int round = 0; round < 2 && answered; ++round) {
        for (const auto& [command, expected] : calls) {
            const std::string line = command + "\n";
            char reply[512];
            answered = answered && write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       fgets(reply, sizeof reply, replies) != nullptr && ParseAnswer(reply).code == expected;
        }
    }
    close(in[1]);
    if (replies != nullptr) fclose(replies);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return answered;
}

// The first process of the private process id namespace, whose end takes
// every Wine process of the case with it.
int RunWindowsPeerInside(const std::filesystem::path& folder, const std::filesystem::path& peer,
                         const std::filesystem::path& base, std::vector<int> outgoing, std::uint16_t port) {
    // Killed with the process that waits for it, should the test give up.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!LoopbackUp() || !ResolverOnLoopback(folder) || !SilentResolver()) return kNoNamespaces;
    // The wineserver reads its clients' /proc entries by the ids it knows.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return kNoNamespaces;
    const int relay = Listener(SOCK_STREAM, 0);
    if (relay < 0) return kNoNamespaces;
    if (!MakePrefix(base, folder / "wineprefix")) return kNoWinePrefix;
    std::thread(RelayToMember, relay, std::move(outgoing), port).detach();
    UseWine(folder / "wineprefix");
    setenv("VARNO_CLUSTER",
           ("http://etcd-member.never-answers.test:2379,http://127.0.0.1:" + std::to_string(PortOf(relay))).c_str(), 1);
    // The prefix's background processes, started before the peer.
    RunWine({"wineboot"});
    const bool answered = PeerTakesAndGivesUpTwice(peer);
    RunWine({"wineserver", "-k"});
    return answered ? kAnswered : kNotAnswered;
}

int WindowsCallsPastAnUnansweredLookup(const std::filesystem::path& folder, const std::filesystem::path& peer,
                                       const std::filesystem::path& base, std::uint16_t port) {
    std::vector<int> outgoing;
    for (int i = 0; i < kOutgoingSockets; ++i) outgoing.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!EnterPrivateNamespaces(CLONE_NEWPID)) return kNoNamespaces;
    const pid_t first = fork();
    if (first == 0) _exit(RunWindowsPeerInside(folder, peer, base, std::move(outgoing), port));
    int status = 0;
    if (first < 0 || waitpid(first, &status, 0) != first) return kNoNamespaces;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kNotAnswered;
}

std::uint16_t MemberPort(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST(NameResolution, ALookupThatNeverAnswersCostsAWindowsCallOnlyItsShare) {
    const std::filesystem::path peer = WindowsPeer();
    const std::filesystem::path base = BasePrefix();
    if (peer.empty() || base.empty()) {
        GTEST_SKIP() << "no Windows build or Wine prefix: set VARNO_WINDOWS_BUILD and VARNO_WINEPREFIX "
                        "(scripts/test builds and makes them first)";
    }
    // A prefix of each run's own, however often the case runs.
    const std::filesystem::path folder = RunFolder() / ("resolve-windows-" + ToUtf8(UniqueName("run")));
    std::filesystem::create_directories(folder);
    const std::uint16_t port = MemberPort(TheCluster().Url(0));
    // Four calls of 2 s at most, with Wine's start around them; the lookup
    // alone would take 20 s.
    ExpectAnsweredInChild([&] { return WindowsCallsPastAnUnansweredLookup(folder, peer, base, port); },
                          std::chrono::seconds(60));
}

#endif  // VARNO_WINDOWS_PEER_SUITE

}  // namespace
}  // namespace varno::test
