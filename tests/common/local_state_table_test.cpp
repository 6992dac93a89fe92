// The state table (support/state_table.h) on the local backend, natively
// and, in the Windows build, under Wine: every state a lock name can be in,
// against every caller and operation, with the holder's name read from the
// local store.
#include <gtest/gtest.h>

#include <string>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"
#include "support/state_table.h"
#include "support/state_table_fixture.h"

namespace varno::test {
namespace {

// Released keeps the object open in a peer, as a process that opened the
// lock's name would: the object outlives the holder that gave it up.
class StateTable : public StateTableFixture {
protected:
    StateTable() : StateTableFixture("state", true) {}
};

TEST_P(StateTable, ResultHolderAndRecordMatchTheTable) {
    const Row& row = GetParam();
    Enter(row.state);
    if (HasFatalFailure()) return;

    ExpectAnswerOfRow(row, PlayCallerHere(row, name_, caller_));
    const RawValue recorded = ReadRawValue(name_);
    EXPECT_EQ(recorded.found, row.recorded.has_value());
    if (row.recorded) {
        EXPECT_EQ(ToUtf8(RecordedHolder(name_)), *row.recorded);
    }
    ExpectThenOfRow(row, name_);
}

INSTANTIATE_TEST_SUITE_P(AllStates, StateTable, ::testing::ValuesIn(kStateRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return Describe(row.param); });

}  // namespace
}  // namespace varno::test
