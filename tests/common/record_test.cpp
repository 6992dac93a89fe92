// Every lock name that Lock accepts is recordable, and a contender is never
// handed a name other than the holder's.
#if defined(_WIN32)
#include <windows.h>
#endif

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
                                           LongName{"Mixed",
                                                    Repeat(VARNO_TEXT("\u0250\u0251\u026B"), 36) + VARNO_TEXT("z")}),
                         [](const ::testing::TestParamInfo<LongName>& row) { return std::string(row.param.label); });

#if defined(_WIN32)
// Natively the same paths are driven by failing system calls
// (store_fault_test.cpp); here the store's key is made one that grants
// reading only.
class ReadOnlyKey : public ::testing::Test {
protected:
    void MakeReadOnly() {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Quenlight\\Common\\VARNO", 0, WRITE_DAC, &key),
                  ERROR_SUCCESS);
        // A DACL with one entry: everyone may read, nobody may change.
        alignas(DWORD) BYTE aclBytes[128];
        ACL* acl = reinterpret_cast<ACL*>(aclBytes);
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        PSID everyone = nullptr;
        ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
        ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone));
        SECURITY_DESCRIPTOR descriptor;
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
        ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
        FreeSid(everyone);
        RegCloseKey(key);
        HKEY probe = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Quenlight\\Common\\VARNO", 0, KEY_WRITE, &probe) ==
            ERROR_SUCCESS) {
            RegCloseKey(probe);
            GTEST_SKIP() << "this registry does not enforce key security";
        }
    }
};

// Neither the new name can be written nor the old removed: the lock is
// given back, and the old record names nobody who holds it.
TEST_F(ReadOnlyKey, OwnerThatCannotBeRecordedGivesTheLockBack) {
    const Text name = UniqueName("read-only");
    ScopedEmptyStore store;
    ASSERT_EQ(TimedLock(name, "old").code, LockTaken);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    MakeReadOnly();
    if (IsSkipped()) return;
    EXPECT_EQ(TimedLock(name, "new").code, ErrorCreateFailed);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "old");
    // Another process, in the same read-only store, is refused at once too:
    // the lock was given back, not left held (that would be a wait and 1).
    Peer other;
    const Answer next = PeerLock(other, name, "other");
    EXPECT_EQ(next.code, ErrorCreateFailed);
    EXPECT_LT(next.elapsedMs, kAtOnceMs);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "old");
}

// A name never recorded is taken all the same: there is no former holder's
// name to clear, and the removal of a value that is not there is done.
TEST_F(ReadOnlyKey, NameNeverRecordedIsTakenAllTheSame) {
    const Text recorded = UniqueName("read-only-recorded");
    const Text never = UniqueName("read-only-never");
    ScopedEmptyStore store;
    ASSERT_EQ(TimedLock(recorded, "old").code, LockTaken);
    ASSERT_EQ(TimedUnlock(recorded).code, Unlocked);
    MakeReadOnly();
    if (IsSkipped()) return;
    const Answer taken = TimedLock(never, "new");
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_EQ(taken.holder, "new");
    EXPECT_FALSE(ReadRawValue(never).found);
    Peer other;
    const Answer contended = PeerLock(other, never, "other");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "");
    EXPECT_EQ(TimedUnlock(never).code, Unlocked);
}
#endif

}  // namespace
}  // namespace varno::test
