// Reading holder names that other programs stored: the contender is handed
// whatever the value's bytes say, within the store's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

// Lays ASCII out as little-endian UTF-16 in exactly size bytes. The zero fill supplies the high
// bytes and any terminator: "ab" in 6 bytes ends in a zero unit, "abc" in 6 has none.
std::vector<std::uint8_t> Utf16Bytes(const std::string& ascii, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    for (std::size_t i = 0; i < ascii.size() && 2 * i + 1 < size; ++i)
        bytes[2 * i] = static_cast<std::uint8_t>(ascii[i]);
    return bytes;
}

// An even size gives size / 2 units of 'z' and no zero unit anywhere.
std::vector<std::uint8_t> Filled(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 2) bytes[i] = 'z';
    for (std::size_t i = 1; i < size; i += 2) bytes[i] = 0;
    return bytes;
}

struct Planted {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    std::string handedBack;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.what; }

class PlantedValue : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedValue, IsReadByTheStoreRules) {
    const Planted& planted = GetParam();
    const Text name = UniqueName("planted");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    // Planted after the peer's Lock, which records "holder" and would otherwise overwrite these
    // bytes.
    PlantRawValue(name, planted.type, planted.bytes);

    const Answer answer = TimedLock(name, "me");
    EXPECT_EQ(answer.code, LockHeldElsewhere);
    EXPECT_EQ(answer.holder, planted.handedBack);
}

// 512 bytes is the most a value may have: Filled(512) holds 256 units and 255 come back, while 514
// bytes read as empty even though "big" is terminated. The binary type changes nothing.
INSTANTIATE_TEST_SUITE_P(Values, PlantedValue,
                         ::testing::Values(Planted{"ShortTerminated", kRegSz, Utf16Bytes("ab", 6), "ab"},
                                           Planted{"ShortUnterminated", kRegSz, Utf16Bytes("abc", 6), "abc"},
                                           Planted{"FullWithoutZero", kRegSz, Filled(512), std::string(255, 'z')},
                                           Planted{"OverSize", kRegSz, Utf16Bytes("big", 514), ""},
                                           Planted{"OtherType", kRegBinary, Utf16Bytes("bin", 8), "bin"},
                                           Planted{"Empty", kRegSz, {}, ""}),
                         [](const ::testing::TestParamInfo<Planted>& row) { return std::string(row.param.what); });

TEST(Store, RecordOutlivesTheLockAndIsCreatedWithItsKey) {
    const Text name = UniqueName("outlives");
    {
        ScopedEmptyStore empty;
        // Shows that the value read below comes from this test's own Lock.
        ASSERT_FALSE(ReadRawValue(name).found);
        ASSERT_EQ(TimedLock(name, "last").code, LockTaken);
        ASSERT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(ToUtf8(RecordedHolder(name)), "last");
        // The value has its full size however short the name: "last" with its zero would need only
        // 10 bytes.
        EXPECT_EQ(ReadRawValue(name).bytes.size(), 512u);
    }
}

}  // namespace
}  // namespace varno::test
