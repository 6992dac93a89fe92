// Cluster mode on a secured cluster (https client URLs, client certificates,
// etcd users with short-lived tokens): locks work as on a plain one, a token
// that expired is renewed, and every way of not being let in is refused
// within the two seconds with the reason in the tool's message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/cluster_main.h"
#include "cluster/etcd.h"
#include "cluster/run_program.h"
#include "cluster/tls_fixture.h"
#include "cluster/tls_refusals.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

std::string Beside(const char* program) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + program;
}

// Runs the tool with arguments and the settings changed as given (an empty
// value unsets the variable).
Ran RunToolWith(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& changes) {
    std::vector<std::string> words = {Beside("varno")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return RunProgram(std::move(words), changes);
}

// Runs `varno run NAME -- true` so.
Ran RunTool(const std::string& name, const std::map<std::string, std::string>& changes) {
    return RunToolWith({"run", name, "--", "true"}, changes);
}

TEST(SecuredCluster, ALockIsTakenAndAContenderIsToldTheHoldersName) {
    const Text name = UniqueName("tls-held");
    const Answer taken = TimedLock(name, "holder over tls");
    ASSERT_EQ(taken.code, LockTaken);
    EXPECT_LT(taken.elapsedMs, kAtOnceMs);
    Peer contender;
    const Answer refused = PeerLock(contender, name, "contender");
    EXPECT_EQ(refused.code, LockHeldElsewhere);
    EXPECT_EQ(refused.holder, "holder over tls");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    const Answer after = PeerLock(contender, name, "contender");
    EXPECT_EQ(after.code, LockTaken);
    EXPECT_EQ(PeerUnlock(contender, name).code, Unlocked);
}

TEST(SecuredCluster, ACallAfterTheTokenExpiredAuthenticatesAgain) {
    cluster::EtcdClient client;
    ASSERT_TRUE(client.Configure(TheCluster().Urls()));
    const cluster::Json read = {{"key", cluster::Base64(RunPrefix() + "token-probe")}};
    cluster::Json answer;
    ASSERT_EQ(client.Call("/v3/kv/range", read, cluster::Clock::now() + std::chrono::seconds(2), &answer),
              cluster::CallResult::Ok)
        << client.Failure();
    std::this_thread::sleep_for(std::chrono::seconds(RunSecurity().tokenTtlSeconds + 2));
    EXPECT_EQ(client.Call("/v3/kv/range", read, cluster::Clock::now() + std::chrono::seconds(2), &answer),
              cluster::CallResult::Ok)
        << client.Failure();
}

TEST(SecuredCluster, LockAndUnlockWorkAfterTheTokenExpired) {
    const Text name = UniqueName("tls-expiry");
    Peer peer;
    ASSERT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
    ASSERT_EQ(PeerUnlock(peer, name).code, Unlocked);
    std::this_thread::sleep_for(std::chrono::seconds(RunSecurity().tokenTtlSeconds + 2));
    EXPECT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
    // A contender waits on a watch, which carries the token too.
    Peer contender;
    std::this_thread::sleep_for(std::chrono::seconds(RunSecurity().tokenTtlSeconds + 2));
    EXPECT_EQ(PeerLock(contender, name, "contender").code, LockHeldElsewhere);
    EXPECT_EQ(PeerUnlock(peer, name).code, Unlocked);
    EXPECT_EQ(PeerLock(contender, name, "contender").code, LockTaken);
    EXPECT_EQ(PeerUnlock(contender, name).code, Unlocked);
}

TEST(SecuredCluster, APkcs12FileMayHoldTheClientCertificateAndKey) {
    const Ran ran = RunTool(ToUtf8(UniqueName("tls-p12")),
                            {{"VARNO_CLUSTER_CERT", Certificate("client.p12")}, {"VARNO_CLUSTER_KEY", ""}});
    EXPECT_EQ(ran.status, 0) << ran.err;
}

TEST(SecuredCluster, EveryWayOfNotBeingLetInIsRefusedInTimeAndSaysWhy) {
    for (const Refusal& refusal : Refusals(Build::Linux)) {
        // The two seconds of Lock, and the tool's start and end around them.
        ExpectRefused(refusal, RunTool(ToUtf8(UniqueName("tls-refused")), refusal.changes), 3500);
    }
}

// holder and status look with a client of the tool's own: a refusal it kept
// is what they print, not that the cluster does not answer.
TEST(SecuredCluster, HolderAndStatusSayWhyTheyWereNotLetIn) {
    const std::string name = ToUtf8(UniqueName("tls-look"));
    for (const Refusal& refusal : Refusals(Build::Linux)) {
        for (const char* command : {"holder", "status"}) {
            const Ran ran = RunToolWith({command, name}, refusal.changes);
            const std::string said = std::string("varno ") + command + ": cannot look at " + name + ": ";
            EXPECT_EQ(ran.status, 70) << command << ", " << refusal.what << ": " << ran.err;
            EXPECT_EQ(ran.err.rfind(said, 0), 0u) << command << ", " << refusal.what << ": " << ran.err;
            EXPECT_NE(ran.err.find(refusal.message), std::string::npos) << command << ", " << refusal.what;
        }
    }
}

}  // namespace
}  // namespace varno::test
