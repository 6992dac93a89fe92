// Cluster mode when things die: a holder killed outright, a follower, the
// leader, a quorum. A program of its own, with a cluster of its own, since
// these tests stop members.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "cluster/cluster_records.h"
#include "cluster/relay.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

constexpr auto kTtl = std::chrono::seconds(2);  // VARNO_CLUSTER_TTL of the run

bool LockFolderEmpty(const Text& name) {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    const std::string folder = cluster::KeySpace{RunPrefix()}.LockFolder(name.data(), name.size());
    cluster::Json answer;
    if (client.Call("/v3/kv/range",
                    {{"key", cluster::Base64(folder)},
                     {"range_end", cluster::Base64(cluster::FolderEnd(folder))},
                     {"count_only", true}},
                    cluster::Clock::now() + std::chrono::seconds(2), &answer) != cluster::CallResult::Ok) {
        return false;
    }
    return cluster::Number(answer, "count") == 0;
}

// Renews a lease from this process every 300 ms until it goes, as the
// cluster does for a lease when its leader changes.
class LeaseKeeper {
public:
    explicit LeaseKeeper(std::int64_t lease)
        : worker_([this, lease] {
              cluster::EtcdClient client;
              client.Configure(TheCluster().Urls());
              while (!stop_) {
                  cluster::Json answer;
                  client.Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}},
                              cluster::Clock::now() + std::chrono::seconds(1), &answer);
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
              }
          }) {}
    ~LeaseKeeper() {
        stop_ = true;
        worker_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// The TTL a lease has left; 0 or less once it is gone.
std::int64_t TtlLeft(std::int64_t lease) {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    cluster::Json answer;
    if (client.Call("/v3/lease/timetolive", {{"ID", std::to_string(lease)}},
                    cluster::Clock::now() + std::chrono::seconds(2), &answer) != cluster::CallResult::Ok) {
        return -2;
    }
    return cluster::Number(answer, "TTL");
}

class ClusterFaults : public ::testing::Test {
protected:
    void TearDown() override {
        for (int i = 0; i < TheCluster().size(); ++i) TheCluster().Start(i);
        ASSERT_TRUE(TheCluster().AwaitQuorum(std::chrono::seconds(20)));
    }
};

TEST_F(ClusterFaults, AKilledHoldersLockIsTakenWithinOneTtlAndOneWait) {
    const Text name = UniqueName("killed");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    holder.Kill();
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    do {
        answer = TimedLock(name, "next");
    } while (answer.code == LockHeldElsewhere && std::chrono::steady_clock::now() - start < 3 * kTtl);
    EXPECT_EQ(answer.code, LockTaken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTtl + std::chrono::milliseconds(2000 + 1500));
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

TEST_F(ClusterFaults, AKilledHoldersLockReadsAbandonedOnceItsLeaseEnds) {
    const Text name = UniqueName("abandoned");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    holder.Kill();
    const auto start = std::chrono::steady_clock::now();
    while (!LockFolderEmpty(name) && std::chrono::steady_clock::now() - start < 3 * kTtl) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(LockFolderEmpty(name));
    const auto record = ReadRecord(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, cluster::HolderState::Held);  // its holder never said otherwise
    EXPECT_EQ(TimedUnlock(name).code, ErrorAbandoned);
    EXPECT_EQ(ReadRecord(name)->state, cluster::HolderState::Released);
    EXPECT_EQ(RecordedOwner(name), "holder");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// Lock and Unlock in turns on one thread until told to stop, keeping every
// code that was not a success.
struct Churn {
    explicit Churn(const Text& lockName) : name(lockName) {
        worker = std::thread([this] {
            while (!stop) {
                const VarnoChar* holder = nullptr;
                const std::uint32_t locked = Lock(1, name.c_str(), VARNO_TEXT("churn"), nullptr, &holder);
                ++calls;
                if (locked != LockTaken) {
                    failures.push_back(locked);
                    continue;
                }
                const std::uint32_t unlocked = Unlock(1, name.c_str());
                ++calls;
                if (unlocked != Unlocked) failures.push_back(unlocked);
            }
        });
    }
    std::vector<std::uint32_t> Stop() {
        stop = true;
        worker.join();
        return failures;
    }
    const Text name;
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::uint32_t> failures;
    std::thread worker;
};

TEST_F(ClusterFaults, AFollowersDeathCostsNoCall) {
    const int leader = TheCluster().Leader();
    ASSERT_GE(leader, 0);
    Churn churn(UniqueName("follower"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TheCluster().Kill((leader + 1) % 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int before = churn.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(churn.calls - before, 10);  // still going
    const std::vector<std::uint32_t> failures = churn.Stop();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with " << std::hex
                                  << (failures.empty() ? 0 : failures[0]);
}

TEST_F(ClusterFaults, TheLeadersDeathCostsAtMostTheCallsInFlight) {
    const int leader = TheCluster().Leader();
    ASSERT_GE(leader, 0);
    Churn churn(UniqueName("leader"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TheCluster().Kill(leader);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const int before = churn.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(churn.calls - before, 10);  // going again under a new leader
    const std::vector<std::uint32_t> failures = churn.Stop();
    EXPECT_LE(failures.size(), 2u);
    for (const std::uint32_t code : failures) EXPECT_EQ(code, ErrorCreateFailed);
}

// A process cut off from the cluster for longer than its TTL gives its lease
// up as lost, while the cluster may keep it (a new leader renews every
// lease once). Back in touch, the process must not wait for its own old
// key: it revokes the old lease, which frees the lock for everyone.
TEST_F(ClusterFaults, ALeaseGivenUpAsLostIsRevokedAndItsKeysHoldUpNoLock) {
    Relay link(TheCluster().Url(0));
    const std::string urls = std::getenv("VARNO_CLUSTER");
    setenv("VARNO_CLUSTER", link.Url().c_str(), 1);
    Peer peer;
    setenv("VARNO_CLUSTER", urls.c_str(), 1);
    const Text name = UniqueName("cut-off");
    ASSERT_EQ(PeerLock(peer, name, "holder").code, LockTaken);
    const std::int64_t lease = HoldingLease(name);
    ASSERT_NE(lease, 0);
    {
        LeaseKeeper keeper(lease);
        link.Cut();
        std::this_thread::sleep_for(kTtl + std::chrono::milliseconds(1500));
        link.Mend();
        EXPECT_EQ(PeerUnlock(peer, name).code, ErrorCreateFailed);  // lost: it may have had a holder since
        const Answer again = PeerLock(peer, name, "holder");
        EXPECT_EQ(again.code, LockTaken) << again.elapsedMs << " ms";
        EXPECT_LT(again.elapsedMs, 1000);
    }
    EXPECT_LE(TtlLeft(lease), 0);
    EXPECT_EQ(PeerUnlock(peer, name).code, Unlocked);
}

// The cluster may let a lease go before the process finds out (it ran out
// there while renewals seemed to reach it; here it is revoked behind the
// process's back). The next Lock is refused for the lease: it must go on
// under a new one, not fail until the keep-alive notices.
TEST_F(ClusterFaults, ALeaseTheClusterLetGoIsReplacedWithinTheCall) {
    Peer peer;
    const Text held = UniqueName("let-go");
    ASSERT_EQ(PeerLock(peer, held, "holder").code, LockTaken);
    const std::int64_t lease = HoldingLease(held);
    ASSERT_NE(lease, 0);
    ASSERT_TRUE(RevokeLease(lease));
    const Text next = UniqueName("after-let-go");
    EXPECT_EQ(PeerLock(peer, next, "holder").code, LockTaken);
    EXPECT_EQ(PeerUnlock(peer, held).code, ErrorCreateFailed);  // gone with its lease
    EXPECT_EQ(PeerUnlock(peer, next).code, Unlocked);
}

// A process that holds nothing renews its lease no longer: it runs out,
// and the next Lock asks for a new one.
TEST_F(ClusterFaults, AnIdleLeaseIsLeftToRunOut) {
    Peer peer;
    const Text name = UniqueName("idle");
    ASSERT_EQ(PeerLock(peer, name, "holder").code, LockTaken);
    const std::int64_t lease = HoldingLease(name);
    ASSERT_NE(lease, 0);
    ASSERT_EQ(PeerUnlock(peer, name).code, Unlocked);
    const auto start = std::chrono::steady_clock::now();
    // Gone (-1), not merely under a second left (0).
    while (TtlLeft(lease) >= 0 && std::chrono::steady_clock::now() - start < 3 * kTtl) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(TtlLeft(lease), 0);
    const Answer again = PeerLock(peer, name, "holder");
    EXPECT_EQ(again.code, LockTaken);
    EXPECT_LT(again.elapsedMs, kAtOnceMs);
    EXPECT_NE(HoldingLease(name), lease);
    EXPECT_EQ(PeerUnlock(peer, name).code, Unlocked);
}

// A process that ends gives its lease back, holding locks or not: a
// waiter's place, or a lease that merely took a lock once, holds no line up
// for a TTL after it.
TEST_F(ClusterFaults, AProcessThatEndsRevokesItsLeaseHoldingNothing) {
    const Text name = UniqueName("ended");
    std::int64_t lease = 0;
    {
        Peer peer;
        ASSERT_EQ(PeerLock(peer, name, "holder").code, LockTaken);
        lease = HoldingLease(name);
        ASSERT_NE(lease, 0);
        ASSERT_EQ(PeerUnlock(peer, name).code, Unlocked);
    }  // the peer's input closes, and it returns from main
    EXPECT_LT(TtlLeft(lease), 0);
}

TEST_F(ClusterFaults, WithoutAQuorumEveryCallFailsClearlyAndNoneTakesALock) {
    const Text held = UniqueName("kept");
    ASSERT_EQ(TimedLock(held, "holder").code, LockTaken);
    const int leader = TheCluster().Leader();
    ASSERT_GE(leader, 0);
    TheCluster().Kill((leader + 1) % 3);
    TheCluster().Kill((leader + 2) % 3);
    const auto lost = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const Answer answer = TimedLock(UniqueName("noquorum"), "nobody");
        EXPECT_EQ(answer.code, ErrorCreateFailed);
        EXPECT_GE(answer.elapsedMs, 1900);
        EXPECT_LT(answer.elapsedMs, 2600);
        EXPECT_EQ(answer.holder, std::nullopt);
    }
    // Long enough for the lease to be given up as lost: the lock is no
    // longer this process's to give back.
    std::this_thread::sleep_until(lost + 2 * kTtl);
    for (int i = 0; i < TheCluster().size(); ++i) TheCluster().Start(i);
    ASSERT_TRUE(TheCluster().AwaitQuorum(std::chrono::seconds(20)));
    EXPECT_EQ(TimedUnlock(held).code, ErrorCreateFailed);
    const Text again = UniqueName("quorumback");
    EXPECT_EQ(TimedLock(again, "holder").code, LockTaken);
    Peer peer;
    EXPECT_EQ(PeerLock(peer, again, "peer").code, LockHeldElsewhere);
    EXPECT_EQ(TimedUnlock(again).code, Unlocked);
}

TEST_F(ClusterFaults, AnUnlockThatCannotReachTheClusterSaysSo) {
    const Text name = UniqueName("unreached");
    ASSERT_EQ(TimedLock(name, "holder").code, LockTaken);
    const int leader = TheCluster().Leader();
    ASSERT_GE(leader, 0);
    TheCluster().Kill((leader + 1) % 3);
    TheCluster().Kill((leader + 2) % 3);
    const Answer answer = TimedUnlock(name);
    EXPECT_EQ(answer.code, ErrorCreateFailed);
    EXPECT_LT(answer.elapsedMs, 2600);
    for (int i = 0; i < TheCluster().size(); ++i) TheCluster().Start(i);
    ASSERT_TRUE(TheCluster().AwaitQuorum(std::chrono::seconds(20)));
    // The key left behind goes, so others are not kept out until this
    // process ends.
    Peer peer;
    const auto start = std::chrono::steady_clock::now();
    Answer taken;
    do {
        taken = PeerLock(peer, name, "peer");
    } while (taken.code != LockTaken && std::chrono::steady_clock::now() - start < 3 * kTtl);
    EXPECT_EQ(taken.code, LockTaken);
}

}  // namespace
}  // namespace varno::test
