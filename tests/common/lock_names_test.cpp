// Lock names that both platforms must treat alike.
#include <gtest/gtest.h>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

// Windows gives a backslash to its object namespaces; natively every name
// with one is refused the same way, so a client sees one behaviour.
TEST(LockNames, BackslashIsRefusedAlike) {
    const Text name = UniqueName("slash") + VARNO_TEXT("a\\b");
    const Answer answer = TimedLock(name, "me");
    EXPECT_EQ(answer.code, ErrorCreateFailed);
    EXPECT_LT(answer.elapsedMs, kAtOnceMs);
    EXPECT_FALSE(ReadRawValue(name).found);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
