// Cluster mode with a member that is stopped (SIGSTOP) rather than dead: its
// port still accepts, nothing answers. Calls must move on to a live member
// within their one wait, and a holder's keep-alive must go on renewing its
// lease through one, whether the frozen member is first in VARNO_CLUSTER or
// the leader.
#include <gtest/gtest.h>

#include <thread>

#include "cluster/cluster_lock.h"
#include "cluster/cluster_records.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

constexpr auto kTtl = std::chrono::seconds(2);  // VARNO_CLUSTER_TTL of the run

// Whether name's lock folder holds a key, asked of a live member alone.
bool LockFolderHeld(const Text& name, int liveMember) {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Url(liveMember));
    const std::string folder = cluster::KeySpace{RunPrefix()}.LockFolder(name.data(), name.size());
    cluster::Json answer;
    if (client.Call("/v3/kv/range",
                    {{"key", cluster::Base64(folder)},
                     {"range_end", cluster::Base64(cluster::FolderEnd(folder))},
                     {"count_only", true}},
                    cluster::Clock::now() + std::chrono::seconds(2), &answer) != cluster::CallResult::Ok) {
        return false;
    }
    return cluster::Number(answer, "count") > 0;
}

class FrozenMember : public ::testing::Test {
protected:
    void Freeze(int member) {
        TheCluster().Freeze(member);
        frozen_ = member;
    }
    void TearDown() override {
        if (frozen_ >= 0) TheCluster().Thaw(frozen_);
        ASSERT_TRUE(TheCluster().AwaitQuorum(std::chrono::seconds(20)));
    }
    int frozen_ = -1;
};

// The first member as a follower: a frozen leader costs the calls in
// flight (below), which this test does not allow.
TEST_F(FrozenMember, TheFirstMemberFrozenCostsNoCall) {
    ASSERT_TRUE(TheCluster().MakeFollower(0));
    const Text name = UniqueName("frozen-first");
    ASSERT_EQ(TimedLock(name, "warm").code, LockTaken);  // connections to the first member kept alive
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    Freeze(0);
    for (int i = 0; i < 3; ++i) {
        const Answer locked = TimedLock(name, "holder");
        EXPECT_EQ(locked.code, LockTaken) << "round " << i << ", after " << locked.elapsedMs << " ms: "
                                          << cluster::FailureReason();
        EXPECT_EQ(TimedUnlock(name).code, Unlocked) << "round " << i;
    }
}

TEST_F(FrozenMember, AHoldersKeepAliveRenewsThroughALiveMember) {
    const Text name = UniqueName("frozen-keepalive");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    Freeze(0);
    std::this_thread::sleep_for(3 * kTtl);
    EXPECT_TRUE(LockFolderHeld(name, 1)) << "the holder's lease ran out";
    EXPECT_EQ(PeerUnlock(holder, name).code, Unlocked);
}

TEST_F(FrozenMember, AFrozenLeaderCostsAtMostTheCallsInFlight) {
    const int leader = TheCluster().Leader();
    ASSERT_GE(leader, 0);
    const Text held = UniqueName("frozen-leader-held");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, held, "holder").code, LockTaken);
    Freeze(leader);
    // A new leader is elected within the election timeout; from then on
    // every call must succeed, whichever member is first in line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A client that has the frozen leader first in line.
    cluster::EtcdClient client;
    ASSERT_TRUE(client.Configure(TheCluster().Urls(leader)));
    cluster::Json answer;
    EXPECT_EQ(client.Call("/v3/kv/put", {{"key", cluster::Base64(RunPrefix() + "frozen-leader")}, {"value", ""}},
                          cluster::Clock::now() + std::chrono::seconds(2), &answer),
              cluster::CallResult::Ok);
    const Text name = UniqueName("frozen-leader");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TimedLock(name, "next").code, LockTaken) << "round " << i;
        EXPECT_EQ(TimedUnlock(name).code, Unlocked) << "round " << i;
    }
    std::this_thread::sleep_for(2 * kTtl);
    EXPECT_TRUE(LockFolderHeld(held, (leader + 1) % TheCluster().size())) << "the holder's lease ran out";
    EXPECT_EQ(PeerUnlock(holder, held).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
