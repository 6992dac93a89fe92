// The state table of a lock, one for every backend: rows of a state to start
// from, a caller and an operation, and what must come of it. Each backend's
// driver makes the state and plays the caller its own way and reads the
// record where that backend keeps it (common/local_state_table_test.cpp,
// cluster/state_table_test.cpp, cluster/wine_test.cpp); what the call
// answers and what a contender in a further process meets afterwards are
// checked here, alike for all.
//   The rows: Absent, Held, Released, Abandoned, then Acquire without a wait.
//   The caller: its call in this process, or as a peer's command.
//   The checks: the answer, then what a contender meets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "support/lock_calls.h"

namespace varno::test {

// Released: its holder gave it up. Locally a peer keeps a bare handle open
// meanwhile, so the named object is there and owned by nobody; the
// cluster's record stays, saying released.
enum class State { Absent, Held, Released, Abandoned };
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
    std::optional<std::string> recorded;    // the owner name recorded; none: nothing recorded
    // The local store keeps the owner name alone; the cluster's record also
    // says whether the lock is "held" or "released" (when recorded).
    const char* clusterRecordState;
    Then then;
};

inline std::string Describe(const Row& row) {
    static const char* states[] = {"Absent", "Held", "Released", "Abandoned"};
    static const char* whos[] = {"OwningThread", "OtherThread", "OtherProcess"};
    static const char* ops[] = {"Lock", "Unlock", "AcquireAtOnce"};
    return std::string(states[static_cast<int>(row.state)]) + "_" + whos[static_cast<int>(row.who)] + "_" +
           ops[static_cast<int>(row.op)];
}

inline void PrintTo(const Row& row, std::ostream* out) { *out << Describe(row); }

namespace state_table {

inline constexpr auto kNone = std::nullopt;
inline constexpr const char* kHeld = "held";
inline constexpr const char* kReleased = "released";

inline const Row kRows[] = {
    {State::Absent, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld, Then::HeldByCaller},
    {State::Absent, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Absent, Who::OtherThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, kNone, kHeld, Then::Free},
    {State::Absent, Who::OtherProcess, Op::Unlock, Unlocked, Wait::AtOnce, kNone, kNone, kHeld, Then::Free},

    {State::Held, Who::OwningThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld, Then::HeldByCaller},
    {State::Held, Who::OtherThread, Op::Lock, LockHeldElsewhere, Wait::Full, "holder", "holder", kHeld,
     Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::Lock, LockHeldElsewhere, Wait::Full, "holder", "holder", kHeld,
     Then::HeldByHolder},
    {State::Held, Who::OwningThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", kReleased, Then::Free},
    {State::Held, Who::OtherThread, Op::Unlock, ErrorStillHeld, Wait::Full, kNone, "holder", kHeld, Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::Unlock, ErrorStillHeld, Wait::Full, kNone, "holder", kHeld,
     Then::HeldByHolder},

    {State::Released, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Released, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Released, Who::OtherThread, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", kReleased, Then::Free},
    {State::Released, Who::OtherProcess, Op::Unlock, Unlocked, Wait::AtOnce, kNone, "holder", kReleased, Then::Free},

    {State::Abandoned, Who::OtherThread, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Abandoned, Who::OtherProcess, Op::Lock, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    // The wait that reports the abandonment gives the ownership back, so the
    // lock is free afterwards.
    {State::Abandoned, Who::OtherThread, Op::Unlock, ErrorAbandoned, Wait::AtOnce, kNone, "holder", kReleased,
     Then::Free},
    {State::Abandoned, Who::OtherProcess, Op::Unlock, ErrorAbandoned, Wait::AtOnce, kNone, "holder", kReleased,
     Then::Free},

    // Acquire without a wait: what Lock answers, never after the wait.
    {State::Absent, Who::OtherThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Absent, Who::OtherProcess, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Held, Who::OwningThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Held, Who::OtherThread, Op::AcquireAtOnce, LockHeldElsewhere, Wait::AtOnce, "holder", "holder", kHeld,
     Then::HeldByHolder},
    {State::Held, Who::OtherProcess, Op::AcquireAtOnce, LockHeldElsewhere, Wait::AtOnce, "holder", "holder", kHeld,
     Then::HeldByHolder},
    {State::Released, Who::OtherThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Released, Who::OtherProcess, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Abandoned, Who::OtherThread, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
    {State::Abandoned, Who::OtherProcess, Op::AcquireAtOnce, LockTaken, Wait::AtOnce, "caller", "caller", kHeld,
     Then::HeldByCaller},
};

}  // namespace state_table

inline const auto& kStateRows = state_table::kRows;

// The row's operation as "caller" would make it in this process.
inline Answer CallHere(Op op, const Text& name) {
    switch (op) {
        case Op::Lock:
            return TimedLock(name, "caller");
        case Op::AcquireAtOnce:
            return TimedAcquire(name, "caller", 0);
        case Op::Unlock:
            break;
    }
    return TimedUnlock(name);
}

// The same as a peer's command, on the peer's main thread or on a thread of
// its own.
inline std::string PeerCommand(Op op, const Text& name, bool onItsOwnThread) {
    const std::string thread = onItsOwnThread ? "thread-" : "";
    switch (op) {
        case Op::Lock:
            return thread + "lock " + ToUtf8(name) + " caller";
        case Op::AcquireAtOnce:
            return thread + "acquire " + ToUtf8(name) + " caller 0";
        case Op::Unlock:
            break;
    }
    return thread + "unlock " + ToUtf8(name);
}

// The caller of a row whose holder is this process's main thread (Held) or
// nobody alive: the main thread itself, a thread of its own, or a native
// peer, kept in caller until the row's checks are done.
inline Answer PlayCallerHere(const Row& row, const Text& name, std::unique_ptr<Peer>& caller) {
    switch (row.who) {
        case Who::OwningThread:
            return CallHere(row.op, name);
        case Who::OtherThread:
            // The main thread owns the lock only in Held.
            return row.state == State::Held ? OnNewThread([&] { return CallHere(row.op, name); })
                                            : CallHere(row.op, name);
        case Who::OtherProcess:
            caller = std::make_unique<Peer>();
            return ParseAnswer(caller->Ask(PeerCommand(row.op, name, false)));
    }
    return {};
}

// The call's code, how long it took and the name it handed back.
inline void ExpectAnswerOfRow(const Row& row, const Answer& answer) {
    EXPECT_EQ(answer.code, row.code);
    if (row.wait == Wait::AtOnce) {
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
    } else {
        EXPECT_GE(answer.elapsedMs, kFullWaitMinMs);
        EXPECT_LT(answer.elapsedMs, kFullWaitMaxMs);
    }
    if (row.op != Op::Unlock) {
        EXPECT_EQ(answer.holder, row.handedBack);
    }
}

// What a contender in a further (native) process meets afterwards.
inline void ExpectThenOfRow(const Row& row, const Text& name) {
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
