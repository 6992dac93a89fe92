// Cluster mode beside etcd's own lock recipe on the same folder
// (`etcdctl lock <prefix>lock/<encoded name>`): each excludes the other,
// whichever holds first, and a contender is never told a VARNO owner who
// no longer holds.
#include <gtest/gtest.h>

#include <string>

#include "cluster/cluster_records.h"
#include "cluster/etcdctl_lock.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

std::string Folder(const Text& name) {
    const std::string folder = cluster::KeySpace{RunPrefix()}.LockFolder(name.data(), name.size());
    return folder.substr(0, folder.size() - 1);  // etcdctl adds the '/' itself
}

TEST(ClusterInterop, TheEncodedNameIsTheFolderEtcdctlIsGiven) {
    const Text name = FromUtf8("interop/é a%");
    EXPECT_EQ(cluster::EncodeUnits(name.data(), name.size()), "interop%002F%00E9%0020a%0025");
    EXPECT_EQ(cluster::KeySpace{"teamA/"}.LockFolder(name.data(), name.size()),
              "teamA/lock/interop%002F%00E9%0020a%0025/");
}

TEST(ClusterInterop, AForeignHolderIsNotNamedAfterTheLastVarnoOwner) {
    const Text name = UniqueName("foreign/holder");
    ASSERT_EQ(TimedLock(name, "alice").code, LockTaken);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    EtcdctlLock foreign(Folder(name));
    ASSERT_EQ(foreign.Printed(std::chrono::seconds(5)).rfind(Folder(name) + "/", 0), 0u);
    Peer contender;
    const Answer refused = PeerLock(contender, name, "bob");
    EXPECT_EQ(refused.code, LockHeldElsewhere);
    EXPECT_EQ(refused.holder, "");  // not "alice", whose record says released
    EXPECT_EQ(RecordedOwner(name), "alice");
    EXPECT_EQ(foreign.Release(), 0);
    EXPECT_EQ(PeerLock(contender, name, "bob").code, LockTaken);
    EXPECT_EQ(PeerUnlock(contender, name).code, Unlocked);
}

TEST(ClusterInterop, EtcdctlAndVarnoExcludeEachOtherInBothOrders) {
    const Text name = UniqueName("interop/both");
    {
        EtcdctlLock first(Folder(name));
        ASSERT_NE(first.Printed(std::chrono::seconds(5)), "");
        const Answer refused = TimedLock(name, "second");
        EXPECT_EQ(refused.code, LockHeldElsewhere);
        EXPECT_GE(refused.elapsedMs, kFullWaitMinMs);
        EXPECT_EQ(first.Release(), 0);
    }
    ASSERT_EQ(TimedLock(name, "first").code, LockTaken);
    EtcdctlLock second(Folder(name), {"echo", "taken"});
    // etcdctl waits as long as VARNO holds...
    EXPECT_EQ(second.Ended(std::chrono::milliseconds(1500)), -1);
    EXPECT_EQ(second.Printed(std::chrono::milliseconds(0)), "");
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    // ...and takes it once VARNO lets go.
    EXPECT_NE(second.Printed(std::chrono::seconds(5)).find("taken"), std::string::npos);
    EXPECT_EQ(second.Ended(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace varno::test
