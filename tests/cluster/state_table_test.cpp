// The state table of a lock, every caller and operation, in cluster mode:
// the same results, names handed back and records as a local lock gives.
// Released stands where a local lock is present but not owned.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cluster/cluster_records.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

enum class State { Absent, Held, Released, Abandoned };
enum class Who { OwningThread, OtherThread, OtherProcess };
enum class Op { Lock, Unlock };
enum class Wait { AtOnce, Full };
enum class Then { Free, HeldByHolder, HeldByCaller };

struct Row {
    State state;
    Who who;
    Op op;
    std::uint32_t code;
    Wait wait;
    std::optional<std::string> handedBack;
    std::optional<std::string> recorded;
    cluster::HolderState recordState;  // when recorded
    Then then;
};

std::string Describe(const Row& row) {
    static const char* states[] = {"Absent", "Held", "Released", "Abandoned"};
    static const char* whos[] = {"OwningThread", "OtherThread", "OtherProcess"};
    return std::string(states[static_cast<int>(row.state)]) + "_" + whos[static_cast<int>(row.who)] + "_" +
           (row.op == Op::Lock ? "Lock" : "Unlock");
}

void PrintTo(const Row& row, std::ostream* out) { *out << Describe(row); }

constexpr auto kNone = std::nullopt;
using HS = cluster::HolderState;

const Row kRows[] = {
    {State::Absent, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    {State::Absent, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    {State::Absent, Who::OtherThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, kNone, HS::Held, Then::Free},
    {State::Absent, Who::OtherProcess, Op::Unlock, Unlocked, Wait::AtOnce, kNone, kNone, HS::Held, Then::Free},

    {State::Held, Who::OwningThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    {State::Held, Who::OtherThread, Op::Lock, LockHeldElsewhere, Wait::Full, "holder", "holder", HS::Held,
     Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::Lock, LockHeldElsewhere, Wait::Full, "holder", "holder", HS::Held,
     Then::HeldByHolder},
    {State::Held, Who::OwningThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", HS::Released, Then::Free},
    {State::Held, Who::OtherThread, Op::Unlock, ErrorStillHeld, Wait::Full, kNone, "holder", HS::Held,
     Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::Unlock, ErrorStillHeld, Wait::Full, kNone, "holder", HS::Held,
     Then::HeldByHolder},

    {State::Released, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    {State::Released, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    {State::Released, Who::OtherThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", HS::Released, Then::Free},
    {State::Released, Who::OtherProcess, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", HS::Released, Then::Free},

    {State::Abandoned, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    {State::Abandoned, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", HS::Held,
     Then::HeldByCaller},
    // Saying that it was abandoned frees it, as the wait that reports the
    // abandonment of a mutex gives it back.
    {State::Abandoned, Who::OtherThread, Op::Unlock, ErrorAbandoned, Wait::AtOnce, kNone, "holder", HS::Released,
     Then::Free},
    {State::Abandoned, Who::OtherProcess, Op::Unlock, ErrorAbandoned, Wait::AtOnce, kNone, "holder", HS::Released,
     Then::Free},
};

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

    const Answer answer = Act(row);

    EXPECT_EQ(answer.code, row.code);
    if (row.wait == Wait::AtOnce) {
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
    } else {
        EXPECT_GE(answer.elapsedMs, kFullWaitMinMs);
        EXPECT_LT(answer.elapsedMs, 2500);
    }
    if (row.op == Op::Lock) {
        EXPECT_EQ(answer.holder, row.handedBack);
    }
    const auto record = ReadRecord(name_);
    EXPECT_EQ(record.has_value(), row.recorded.has_value());
    if (row.recorded && record) {
        EXPECT_EQ(ToUtf8(record->owner), *row.recorded);
        EXPECT_EQ(StateName(record->state), std::string(StateName(row.recordState)));
    }

    Peer contender;
    const Answer then = PeerLock(contender, name_, "contender");
    switch (row.then) {
        case Then::Free:
            EXPECT_EQ(then.code, LockTaken);
            EXPECT_LT(then.elapsedMs, kAtOnceMs);
            break;
        case Then::HeldByHolder:
        case Then::HeldByCaller:
            EXPECT_EQ(then.code, LockHeldElsewhere);
            EXPECT_EQ(then.holder, row.then == Then::HeldByHolder ? "holder" : "caller");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(AllStates, ClusterStateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return Describe(row.param); });

}  // namespace
}  // namespace varno::test
