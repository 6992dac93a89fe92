// The gateway client when a member misbehaves: fake members of the test's own
// on loopback (one that never answers, one that closes or resets, one that
// answers what is no etcd answer, one whose answer never ends) put first in
// line before the real cluster. Every call must reach the real members within
// its one deadline; with only bad members it must fail by that deadline, its
// memory bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "cluster/bad_member.h"
#include "cluster/cluster_main.h"
#include "cluster/etcd.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

constexpr Misbehaviour kEveryMisbehaviour[] = {
    Misbehaviour::Silent,  Misbehaviour::Closes,     Misbehaviour::Resets,        Misbehaviour::Garbage,
    Misbehaviour::NotEtcd, Misbehaviour::HugeLength, Misbehaviour::EndlessChunks, Misbehaviour::EndlessHead,
};

constexpr auto kCallTime = std::chrono::seconds(2);  // the library's one wait

Json ReadProbe() { return {{"key", Base64(RunPrefix() + "bad-member/probe")}}; }

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(BadMembers, ABadMemberFirstInLineLeavesTheCallToTheNext) {
    for (const Misbehaviour misbehaviour : kEveryMisbehaviour) {
        BadMember bad(misbehaviour);
        EtcdClient client;
        ASSERT_TRUE(client.Configure(bad.Url() + "," + TheCluster().Urls()));
        Json answer;
        // Twice: the second call starts where the first moved on to, or
        // comes back to the bad member and must move on again.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(client.Call("/v3/kv/range", ReadProbe(), Clock::now() + kCallTime, &answer), CallResult::Ok)
                << Describe(misbehaviour) << ", call " << call;
            EXPECT_NE(Member(answer, "header"), nullptr) << Describe(misbehaviour);
        }
    }
}

TEST(BadMembers, TwoSilentMembersStillLeaveTimeForAGoodOne) {
    BadMember first(Misbehaviour::Silent), second(Misbehaviour::Silent);
    EtcdClient client;
    ASSERT_TRUE(client.Configure(first.Url() + "," + second.Url() + "," + TheCluster().Url(0)));
    Json answer;
    EXPECT_EQ(client.Call("/v3/kv/range", ReadProbe(), Clock::now() + kCallTime, &answer), CallResult::Ok);
}

TEST(BadMembers, OnlyBadMembersFailTheCallByItsDeadlineWithBoundedMemory) {
    const long before = PeakKilobytes();
    for (const Misbehaviour misbehaviour : kEveryMisbehaviour) {
        BadMember bad(misbehaviour), worse(misbehaviour);
        EtcdClient client;
        ASSERT_TRUE(client.Configure(bad.Url() + "," + worse.Url()));
        Json answer;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::milliseconds(600);
        EXPECT_EQ(client.Call("/v3/kv/range", ReadProbe(), deadline, &answer), CallResult::Unreachable)
            << Describe(misbehaviour);
        // A bound, not a timing: the call may not outlive its deadline by
        // more than a scheduler's hiccup.
        EXPECT_LT(Clock::now() - deadline, std::chrono::milliseconds(500)) << Describe(misbehaviour);
    }
    // Nothing near what the peers announced or sent was ever held at once.
    EXPECT_LT(PeakKilobytes() - before, 64 * 1024);
}

}  // namespace
}  // namespace varno::test
