// Every state a lock name can be in, against every caller and operation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

enum class State { Absent, Held, PresentNotOwned, Abandoned };
enum class Who { OwningThread, OtherThread, OtherProcess };
// AcquireAtOnce: Acquire with no wait.
enum class Op { Lock, Unlock, AcquireAtOnce };
enum class Wait { AtOnce, Full };
// What a contender in a further process meets afterwards.
enum class Then { Free, HeldByHolder, HeldByCaller };

struct Row {
    State state;
    Who who;
    Op op;
    std::uint32_t code;
    Wait wait;
    std::optional<std::string> handedBack;  // Lock and Acquire only
    std::optional<std::string> recorded;    // none: nothing recorded
    Then then;
};

std::string Describe(const Row& row) {
    static const char* states[] = {"Absent", "Held", "PresentNotOwned", "Abandoned"};
    static const char* whos[] = {"OwningThread", "OtherThread", "OtherProcess"};
    static const char* ops[] = {"Lock", "Unlock", "AcquireAtOnce"};
    return std::string(states[static_cast<int>(row.state)]) + "_" + whos[static_cast<int>(row.who)] + "_" +
           ops[static_cast<int>(row.op)];
}

void PrintTo(const Row& row, std::ostream* out) { *out << Describe(row); }

constexpr auto kNone = std::nullopt;

const Row kRows[] = {
    {State::Absent, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", Then::HeldByCaller},
    {State::Absent, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", Then::HeldByCaller},
    {State::Absent, Who::OtherThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, kNone, Then::Free},
    {State::Absent, Who::OtherProcess, Op::Unlock, Unlocked, Wait::AtOnce, kNone, kNone, Then::Free},

    {State::Held, Who::OwningThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", Then::HeldByCaller},
    {State::Held, Who::OtherThread, Op::Lock, LockHeldElsewhere, Wait::Full, "holder", "holder", Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::Lock, LockHeldElsewhere, Wait::Full, "holder", "holder", Then::HeldByHolder},
    {State::Held, Who::OwningThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", Then::Free},
    {State::Held, Who::OtherThread, Op::Unlock, ErrorStillHeld, Wait::Full, kNone, "holder", Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::Unlock, ErrorStillHeld, Wait::Full, kNone, "holder", Then::HeldByHolder},

    {State::PresentNotOwned, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller",
     Then::HeldByCaller},
    {State::PresentNotOwned, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller",
     Then::HeldByCaller},
    {State::PresentNotOwned, Who::OtherThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", Then::Free},
    {State::PresentNotOwned, Who::OtherProcess, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", Then::Free},

    {State::Abandoned, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", Then::HeldByCaller},
    {State::Abandoned, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", Then::HeldByCaller},
    // The wait that reports the abandonment gives the ownership back, so the
    // lock is free afterwards.
    {State::Abandoned, Who::OtherThread, Op::Unlock, ErrorAbandoned, Wait::AtOnce, kNone, "holder", Then::Free},
    {State::Abandoned, Who::OtherProcess, Op::Unlock, ErrorAbandoned, Wait::AtOnce, kNone, "holder", Then::Free},

    // Acquire without a wait: what Lock answers, never after the wait. A
    // holder in another process is the subject of LockTest's Acquire tests.
    {State::Absent, Who::OtherThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller",
     Then::HeldByCaller},
    {State::Held, Who::OwningThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller",
     Then::HeldByCaller},
    {State::Held, Who::OtherThread, Op::AcquireAtOnce, LockHeldElsewhere, Wait::AtOnce, "holder", "holder",
     Then::HeldByHolder},
    {State::PresentNotOwned, Who::OtherThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller",
     Then::HeldByCaller},
    {State::Abandoned, Who::OtherThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller",
     Then::HeldByCaller},
};

class StateTable : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        keeper_.reset();
        caller_.reset();
        ReleaseForGood(name_);
    }

    // The holder is this process's main thread (Held) or a thread that
    // ended holding the lock (Abandoned); PresentNotOwned is left by a
    // holder that gave the lock up while a peer keeps a bare handle open.
    void Enter(State state) {
        switch (state) {
            case State::Absent:
                break;
            case State::Held:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                break;
            case State::PresentNotOwned:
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

    Answer Act(const Row& row) {
        const auto call = [&] {
            switch (row.op) {
                case Op::Lock:
                    return TimedLock(name_, "caller");
                case Op::AcquireAtOnce:
                    return TimedAcquire(name_, "caller", 0);
                case Op::Unlock:
                    break;
            }
            return TimedUnlock(name_);
        };
        switch (row.who) {
            case Who::OwningThread:
                return call();
            case Who::OtherThread:
                // The main thread owns the lock only in Held.
                return row.state == State::Held ? OnNewThread(call) : call();
            case Who::OtherProcess:
                caller_ = std::make_unique<Peer>();
                return row.op == Op::Lock ? PeerLock(*caller_, name_, "caller") : PeerUnlock(*caller_, name_);
        }
        return {};
    }

    const Text name_ = UniqueName("state");
    std::unique_ptr<Peer> keeper_;
    std::unique_ptr<Peer> caller_;
};

TEST_P(StateTable, ResultHolderAndRecordMatchTheTable) {
    const Row& row = GetParam();
    Enter(row.state);
    if (HasFatalFailure()) return;

    const Answer answer = Act(row);

    EXPECT_EQ(answer.code, row.code);
    if (row.wait == Wait::AtOnce) {
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
    } else {
        EXPECT_GE(answer.elapsedMs, kFullWaitMinMs);
    }
    if (row.op != Op::Unlock) {
        EXPECT_EQ(answer.holder, row.handedBack);
    }
    const RawValue recorded = ReadRawValue(name_);
    EXPECT_EQ(recorded.found, row.recorded.has_value());
    if (row.recorded) {
        EXPECT_EQ(ToUtf8(RecordedHolder(name_)), *row.recorded);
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

INSTANTIATE_TEST_SUITE_P(AllStates, StateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return Describe(row.param); });

}  // namespace
}  // namespace varno::test
