// A member named by a host whose lookup never answers must cost a call no
// more than its share of the wait. The lookup is made inside private
// namespaces (user, mount, network) where /etc/resolv.conf names a resolver
// on loopback that takes every question and answers none, so no lookup can
// leave the machine; the good member is a fake one on the same loopback.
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "cluster/cluster_main.h"
#include "cluster/etcd.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

// What the child reports by its exit status.
constexpr int kAnswered = 0;
constexpr int kNotAnswered = 1;
constexpr int kNoNamespaces = 77;

bool WriteFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Root of namespaces of its own; false when this machine allows none.
bool EnterPrivateNamespaces() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
        return WriteFile("/proc/self/setgroups", "deny") &&
               WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
               WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return geteuid() == 0 && unshare(CLONE_NEWNS | CLONE_NEWNET) == 0;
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
    if (!EnterPrivateNamespaces() || !LoopbackUp() || !ResolverOnLoopback(folder)) return kNoNamespaces;
    // Bound and never read: every question is taken, none answered.
    const int silentUdp = Listener(SOCK_DGRAM, 53);
    const int silentTcp = Listener(SOCK_STREAM, 53);
    const int good = Listener(SOCK_STREAM, 0);
    if (silentUdp < 0 || silentTcp < 0 || good < 0) return kNoNamespaces;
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
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(CallPastAnUnansweredLookup(folder));
    // The lookup's own timeouts come to 10 s and more; the calls, to 4 s.
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the calls did not come back";
    if (WEXITSTATUS(status) == kNoNamespaces) {
        GTEST_SKIP() << "no private user, mount and network namespaces here (unshare refused): the lookup is not "
                        "tested, since it must not leave the machine";
    }
    EXPECT_EQ(WEXITSTATUS(status), kAnswered) << "a call waited on the lookup past its deadline";
}

}  // namespace
}  // namespace varno::test
