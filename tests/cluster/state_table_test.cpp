// The state table (support/state_table.h) in cluster mode: every caller and
// operation, with the same results and names handed back as a local lock
// gives, and the record as the cluster holds it. Released is a lock taken
// and given up, whose record stays.
#include <gtest/gtest.h>

#include <string>

#include "cluster/cluster_records.h"
#include "cluster/state_outcome.h"
#include "support/lock_calls.h"
#include "support/state_table.h"
#include "support/state_table_fixture.h"

namespace varno::test {
namespace {

class ClusterStateTable : public StateTableFixture {
protected:
    ClusterStateTable() : StateTableFixture("cstate", false) {}
};

TEST_P(ClusterStateTable, ResultHolderAndRecordMatchTheLocalTable) {
    const Row& row = GetParam();
    Enter(row.state);
    if (HasFatalFailure()) return;

    ExpectRowOutcome(row, PlayCallerHere(row, name_, caller_), name_);
}

INSTANTIATE_TEST_SUITE_P(AllStates, ClusterStateTable, ::testing::ValuesIn(kStateRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return Describe(row.param); });

}  // namespace
}  // namespace varno::test
