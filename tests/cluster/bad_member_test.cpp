// The gateway client when a member misbehaves: fake members of the test's own
// on loopback (one that never answers, one that closes or resets, one that
// answers what is no etcd answer, one whose answer never ends) put first in
// line before the real cluster. Every call must reach the real members within
// its one deadline; with only bad members it must fail by that deadline, its
// memory bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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

// The sanitizers reserve terabytes of address space up front, so a limit on
// it means nothing to them; and AddressSanitizer keeps up to 256 MiB of freed
// memory from reuse, which the peak then counts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitable = false;
constexpr long kPeakGrowthKilobytes = 512 * 1024;
#else
constexpr bool kAddressSpaceLimitable = true;
constexpr long kPeakGrowthKilobytes = 64 * 1024;
#endif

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
    EXPECT_LT(PeakKilobytes() - before, kPeakGrowthKilobytes);
}

TEST(BadMembers, AnEndlessAnswerUnderAMemoryLimitEndsNoProcess) {
    if (!kAddressSpaceLimitable) GTEST_SKIP() << "a sanitizer's address space cannot be limited";
    for (const Misbehaviour misbehaviour : {Misbehaviour::HugeLength, Misbehaviour::EndlessChunks}) {
        BadMember bad(misbehaviour);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // What the process maps now, and 256 MiB more: far below what the
            // peer sends within the call's two seconds.
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
            const rlimit bound{limit, limit};
            if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(2);
            // The library is built without exceptions; this test program is
            // not, and a failed allocation must not run on into its tests.
            try {
                EtcdClient client;
                if (!client.Configure(bad.Url())) _exit(3);
                Json answer;
                const CallResult result = client.Call("/v3/kv/range", ReadProbe(), Clock::now() + kCallTime, &answer);
                _exit(result == CallResult::Unreachable ? 0 : 1);
            } catch (...) {
                _exit(4);  // an allocation failed
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << Describe(misbehaviour) << ": " << (WIFSIGNALED(status) ? "killed by signal " : "exit ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
}

}  // namespace
}  // namespace varno::test
