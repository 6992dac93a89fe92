// The state table's rows (support/state_table.h) as the cluster's drivers
// check them: the answer and what a contender meets, as every backend; the
// record as the cluster holds it, its state too; and a full wait that ends
// within the call's one deadline, round trips included.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cluster/cluster_records.h"
#include "support/lock_calls.h"
#include "support/state_table.h"

namespace varno::test {

// A full wait's answer may come this late: the wait, then the round trip
// that ends it.
inline constexpr long kClusterFullWaitMaxMs = 2500;

// The call's answer and the record it left are the row's, and so is what a
// Linux process meets afterwards.
inline void ExpectRowOutcome(const Row& row, const Answer& answer, const Text& name) {
    ExpectAnswerOfRow(row, answer);
    if (row.wait == Wait::Full) {
        EXPECT_LT(answer.elapsedMs, kClusterFullWaitMaxMs);
    }
    const auto record = ReadRecord(name);
    EXPECT_EQ(record.has_value(), row.recorded.has_value());
    if (row.recorded && record) {
        EXPECT_EQ(ToUtf8(record->owner), *row.recorded);
        EXPECT_EQ(StateName(record->state), std::string(row.clusterRecordState));
    }
    ExpectThenOfRow(row, name);
}

}  // namespace varno::test
