// The state table of a lock, every caller and operation, in cluster mode:
// the same results, names handed back and records as a local lock gives.
// Released stands where a local lock is present but not owned.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cluster/cluster_records.h"
#include "cluster/state_rows.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

class ClusterStateTable : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        caller_.reset();
        ReleaseForGood(name_);
    }

    void Enter(State state) {
        switch (state) {
            case State::Absent:
                break;
            case State::Held:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                break;
            case State::Released:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                ASSERT_EQ(TimedUnlock(name_).code, Unlocked);
                break;
            case State::Abandoned:
                ASSERT_EQ(OnNewThread([&] { return TimedLock(name_, "holder"); }).code, LockTaken);
                break;
        }
    }

    Answer Act(const Row& row) {
        const auto call = [&] { return row.op == Op::Lock ? TimedLock(name_, "caller") : TimedUnlock(name_); };
        switch (row.who) {
            case Who::OwningThread:
                return call();
            case Who::OtherThread:
                return row.state == State::Held ? OnNewThread(call) : call();
            case Who::OtherProcess:
                caller_ = std::make_unique<Peer>();
                return row.op == Op::Lock ? PeerLock(*caller_, name_, "caller") : PeerUnlock(*caller_, name_);
        }
        return {};
    }

    const Text name_ = UniqueName("cstate");
    std::unique_ptr<Peer> caller_;
};

TEST_P(ClusterStateTable, ResultHolderAndRecordMatchTheLocalTable) {
    const Row& row = GetParam();
    Enter(row.state);
    if (HasFatalFailure()) return;

    ExpectRowOutcome(row, Act(row), name_);
}

INSTANTIATE_TEST_SUITE_P(AllStates, ClusterStateTable, ::testing::ValuesIn(kStateRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return Describe(row.param); });

}  // namespace
}  // namespace varno::test
