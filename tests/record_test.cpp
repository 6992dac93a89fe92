// Every lock name that Lock accepts is recordable, and a contender is never
// handed a name other than the holder's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

Text Repeat(const Text& piece, std::size_t times) {
    Text text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

Text AsciiUpper(Text text) {
    for (VarnoChar& unit : text) {
        if (unit >= 'a' && unit <= 'z') unit = static_cast<VarnoChar>(unit - 'a' + 'A');
    }
    return text;
}

struct LongName {
    const char* label;
    Text tail;  // after the test's own prefix
};

void PrintTo(const LongName& name, std::ostream* out) { *out << name.label; }

class LongLockName : public ::testing::TestWithParam<LongName> {};

// Letters whose upper case is longer in UTF-8 than they are: names that fit
// as lock names but not, upper-cased, as the store's own file names.
TEST_P(LongLockName, IsRecordedAndMatchedWithoutRegardToCase) {
    const Text name = UniqueName("long") + GetParam().tail;
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    const Answer contender = TimedLock(name, "me");
    EXPECT_EQ(contender.code, LockHeldElsewhere);
    EXPECT_EQ(contender.holder, "holder");
    const Text other = AsciiUpper(name);  // another lock, the same value
    EXPECT_EQ(ToUtf8(RecordedHolder(other)), "holder");
    ASSERT_EQ(PeerUnlock(holder, name).code, Unlocked);

    ASSERT_EQ(TimedLock(other, "upper").code, LockTaken);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "upper");
    EXPECT_EQ(TimedUnlock(other).code, Unlocked);
}

INSTANTIATE_TEST_SUITE_P(Names, LongLockName,
                         ::testing::Values(LongName{"TurnedA", Repeat(VARNO_TEXT("\u0250"), 110)},
                                           LongName{"Mixed", Repeat(VARNO_TEXT("\u0250\u0251\u026B"), 36) + VARNO_TEXT("z")}),
                         [](const ::testing::TestParamInfo<LongName>& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace varno::test
