// The state table of a lock as rows: a state to start from, a caller and an
// operation, and what must come of it. The cluster's suites check their
// rows against the same outcomes a local lock gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cluster/cluster_records.h"
#include "support/lock_calls.h"

namespace varno::test {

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

inline std::string Describe(const Row& row) {
    static const char* states[] = {"Absent", "Held", "Released", "Abandoned"};
    static const char* whos[] = {"OwningThread", "OtherThread", "OtherProcess"};
    return std::string(states[static_cast<int>(row.state)]) + "_" + whos[static_cast<int>(row.who)] + "_" +
           (row.op == Op::Lock ? "Lock" : "Unlock");
}

inline void PrintTo(const Row& row, std::ostream* out) { *out << Describe(row); }

inline constexpr auto kNone = std::nullopt;
using HS = cluster::HolderState;

// Every state, caller and operation, with what a local lock gives.
inline const Row kStateRows[] = {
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

// The call's answer and the record it left are the row's, and so is what a
// Linux process meets afterwards.
inline void ExpectRowOutcome(const Row& row, const Answer& answer, const Text& name) {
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
    const auto record = ReadRecord(name);
    EXPECT_EQ(record.has_value(), row.recorded.has_value());
    if (row.recorded && record) {
        EXPECT_EQ(ToUtf8(record->owner), *row.recorded);
        EXPECT_EQ(StateName(record->state), std::string(StateName(row.recordState)));
    }

    Peer contender;
    const Answer then = PeerLock(contender, name, "contender");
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

}  // namespace varno::test
