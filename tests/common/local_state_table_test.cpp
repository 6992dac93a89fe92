// The state table (support/state_table.h) on the local backend, natively
// and, in the Windows build, under Wine: every state a lock name can be in,
// against every caller and operation, with the holder's name read from the
// local store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"
#include "support/state_table.h"

namespace varno::test {
namespace {

class StateTable : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        keeper_.reset();
        caller_.reset();
        ReleaseForGood(name_);
    }

    // The holder is this process's main thread (Held) or a thread that
    // ended holding the lock (Abandoned); Released is left by a holder
    // that gave the lock up while a peer keeps a bare handle open.
    void Enter(State state) {
        switch (state) {
            case State::Absent:
                break;
            case State::Held:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                break;
            case State::Released:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                keeper_ = std::make_unique<Peer>();
                ASSERT_EQ(keeper_->Ask("open " + ToUtf8(name_)), "ok");
                ASSERT_EQ(TimedUnlock(name_).code, Unlocked);
                break;
            case State::Abandoned:
                ASSERT_EQ(OnNewThread([&] { return TimedLock(name_, "holder"); }).code, LockTaken);
                break;
        }
    }

    const Text name_ = UniqueName("state");
    std::unique_ptr<Peer> keeper_;
    std::unique_ptr<Peer> caller_;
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
