// Holder records that a build folding fewer letters wrote: found by the
// name's lock while they name the key that holds it.
#include <gtest/gtest.h>

#include <string>

#include "cluster/cluster_records.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

// That build's fold: ASCII, Latin-1, Greek and Cyrillic letters alone.
cluster::Units EarlierFold(const Text& name) {
    cluster::Units folded(name.begin(), name.end());
    for (auto& unit : folded) {
        const unsigned u = unit;
        if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7) ||
            (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) || (u >= 0x430 && u <= 0x44F)) {
            unit = static_cast<cluster::Utf16>(u - 0x20);
        } else if (u >= 0x450 && u <= 0x45F) {
            unit = static_cast<cluster::Utf16>(u - 0x50);
        }
    }
    return folded;
}

TEST(EarlierRecords, AHolderRecordedUnderTheEarlierFoldIsNamed) {
    // The letters the two folds part on: ÿ µ ς ā ǆ ա ἀ.
    const Text name = UniqueName("earlier") + u"-\u00ff\u00b5\u03c2\u0101\u01c6\u0561\u1f00";
    const cluster::KeySpace keys{RunPrefix()};
    const cluster::Units earlier = EarlierFold(name);
    const std::string earlierKey = RunPrefix() + "holder/" + cluster::EncodeUnits(earlier.data(), earlier.size());
    ASSERT_NE(earlierKey, keys.RecordKey(name.data(), name.size()));

    cluster::EtcdClient client;
    ASSERT_TRUE(client.Configure(TheCluster().Urls()));
    const auto soon = [] { return cluster::Clock::now() + std::chrono::seconds(5); };
    cluster::Json answer;
    ASSERT_EQ(client.Call("/v3/lease/grant", {{"TTL", "30"}}, soon(), &answer), cluster::CallResult::Ok);
    const std::int64_t lease = cluster::Number(answer, "ID");
    ASSERT_NE(lease, 0);
    // A holder of that build: its key in the lock's folder, its record.
    const std::string heldKey = keys.LockFolder(name.data(), name.size()) + "earlier-holder";
    const cluster::HolderRecord record{cluster::HolderState::Held, heldKey, cluster::Units(name.begin(), name.end()),
                                       u"earlier-build"};
    ASSERT_EQ(client.Call("/v3/kv/put",
                          {{"key", cluster::Base64(heldKey)},
                           {"value", cluster::Base64(cluster::FormatRecord(record))},
                           {"lease", std::to_string(lease)}},
                          soon(), &answer),
              cluster::CallResult::Ok);
    ASSERT_EQ(
        client.Call("/v3/kv/put",
                    {{"key", cluster::Base64(earlierKey)}, {"value", cluster::Base64(cluster::FormatRecord(record))}},
                    soon(), &answer),
        cluster::CallResult::Ok);

    const Answer held = TimedLock(name, "new-build");
    EXPECT_EQ(held.code, LockHeldElsewhere);
    EXPECT_EQ(held.holder, "earlier-build");

    // Once that holder is gone, the lock is taken and recorded the new way.
    ASSERT_TRUE(RevokeLease(lease));
    EXPECT_EQ(TimedLock(name, "new-build").code, LockTaken);
    EXPECT_EQ(RecordedOwner(name), "new-build");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
