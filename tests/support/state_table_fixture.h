// The set-up the state table's drivers share (common/local_state_table_test.cpp,
// cluster/state_table_test.cpp): a lock name of the test's own, the state a
// row starts from, made by this process, and the caller's peer, kept until
// the row's checks are done; everything given up for good afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/lock_calls.h"
#include "support/state_table.h"

namespace varno::test {

class StateTableFixture : public ::testing::TestWithParam<Row> {
protected:
    // prefix: the lock name's. keepReleased: Released keeps a bare handle
    // to the object open in a peer, so that the object outlives its holder.
    StateTableFixture(const char* prefix, bool keepReleased) : name_(UniqueName(prefix)), keepReleased_(keepReleased) {}

    void TearDown() override {
        keeper_.reset();
        caller_.reset();
        ReleaseForGood(name_);
    }

    // The holder is this process's main thread (Held) or a thread that
    // ended holding the lock (Abandoned); Released is left by a holder
    // that gave the lock up.
    void Enter(State state) {
        switch (state) {
            case State::Absent:
                break;
            case State::Held:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                break;
            case State::Released:
                ASSERT_EQ(TimedLock(name_, "holder").code, LockTaken);
                if (keepReleased_) {
                    keeper_ = std::make_unique<Peer>();
                    ASSERT_EQ(keeper_->Ask("open " + ToUtf8(name_)), "ok");
                }
                ASSERT_EQ(TimedUnlock(name_).code, Unlocked);
                break;
            case State::Abandoned:
                ASSERT_EQ(OnNewThread([&] { return TimedLock(name_, "holder"); }).code, LockTaken);
                break;
        }
    }

    const Text name_;
    std::unique_ptr<Peer> keeper_;
    std::unique_ptr<Peer> caller_;

private:
    const bool keepReleased_;
};

}  // namespace varno::test
