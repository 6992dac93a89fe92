// A https:// member that dies under a kept-alive connection: the client's
// next call writes to a socket the member's end has reset (the request, and
// the close_notify of the tidy-up after it), which a TLS library's plain
// write() answers with SIGPIPE. The client must see a failed call, never its
// process ended by the peer. Runs in a forked child so that the signal, if
// it comes, ends the child and not the test program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cluster/cluster_main.h"
#include "cluster/etcd.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

TEST(SecuredMemberDeath, AKilledMemberUnderAKeptConnectionLeavesTheClientAlive) {
    // A member of its own, since it is killed.
    Security own;
    own.certificates = RunSecurity().certificates;
    ASSERT_FALSE(own.certificates.empty());
    EtcdCluster single(RunFolder() / "dying-member", 1, own);
    const std::string url = single.Url(0);
    const ClientSecurity security = single.AdminSecurity();
    for (int round = 0; round < 3; ++round) {
        int ready[2], killed[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(killed), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The process's disposition as a program that never heard of
            // SIGPIPE has it.
            signal(SIGPIPE, SIG_DFL);
            EtcdClient client;
            if (!client.Configure(url, security)) _exit(3);
            const Json put = {{"key", Base64("dying/" + std::to_string(round))}, {"value", Base64("v")}};
            Json answer;
            if (client.Call("/v3/kv/put", put, Clock::now() + std::chrono::seconds(5), &answer) != CallResult::Ok) {
                _exit(4);
            }
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1 || read(killed[0], &byte, 1) != 1) _exit(5);
            // The reset has come by now; the kept connection is tried, then a
            // fresh one, which is refused.
            const CallResult after = client.Call("/v3/kv/put", put, Clock::now() + std::chrono::seconds(1), &answer);
            client.Disconnect();
            _exit(after == CallResult::Ok ? 6 : 0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        single.Kill(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(killed[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        for (int fd : {ready[0], ready[1], killed[0], killed[1]}) close(fd);
        EXPECT_FALSE(WIFSIGNALED(status)) << "round " << round << ": the client died of signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ": exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        single.Start(0);
        ASSERT_TRUE(single.AwaitQuorum(std::chrono::seconds(20)));
    }
}

}  // namespace
}  // namespace varno::test
