// One fold of lock names for the holder record in both backends: the key
// store's file names and the cluster's record keys upper-case every unit
// alike, and as the store folded its file names before the fold was a table
// of its own.
#include <locale.h>
#include <wctype.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cluster/names.h"
#include "common/utf16.h"
#include "platform/posix/file_names.h"

namespace varno::test {
namespace {

using platform::posix::Case;

// The one unit a single-unit name's file name stands for.
std::uint32_t FileNameFold(std::uint32_t unit) {
    const VarnoChar name[] = {static_cast<VarnoChar>(unit), 0};
    char fileName[platform::posix::kFileNameBytes];
    if (!platform::posix::EncodeFileName(name, Case::Fold, fileName)) return 0xFFFFFFFF;
    const std::string text = fileName;
    if (text.size() == 5 && text[0] == '%') return static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
    const utf::Decoded decoded = utf::DecodeUtf8(text.data(), 0, text.size());
    return decoded.units == text.size() ? decoded.codePoint : 0xFFFFFFFF;
}

std::uint32_t RecordFold(std::uint32_t unit) {
    const cluster::Utf16 name[] = {static_cast<cluster::Utf16>(unit)};
    return cluster::FoldCase(name, 1)[0];
}

TEST(CaseFold, LettersTheBackendsOnceFoldedApartFoldAlike) {
    const struct {
        std::uint32_t lower, upper;
    } letters[] = {{0x00FF, 0x0178},  // ÿ Ÿ
                   {0x00B5, 0x039C},  // µ Μ
                   {0x03C2, 0x03A3},  // ς Σ
                   {0x0101, 0x0100},  // ā Ā
                   {0x01C6, 0x01C4},  // ǆ Ǆ
                   {0x0561, 0x0531},  // ա Ա
                   {0x1F00, 0x1F08},  // ἀ Ἀ
                   {0x00E9, 0x00C9},  // é É
                   {0x03C9, 0x03A9},  // ω Ω
                   {0x044B, 0x042B},  // ы Ы
                   {0x0071, 0x0051},  // q Q
                   {0x00DF, 0x00DF},  // ß, whose upper case is two letters
                   {0xFF41, 0xFF21},  // ａ Ａ
                   {0xD801, 0xD801}};
    for (const auto& letter : letters) {
        EXPECT_EQ(FileNameFold(letter.lower), letter.upper) << std::hex << letter.lower;
        EXPECT_EQ(RecordFold(letter.lower), letter.upper) << std::hex << letter.lower;
        EXPECT_EQ(RecordFold(letter.upper), letter.upper) << std::hex << letter.upper;
    }
}

TEST(CaseFold, EveryUnitFoldsAlikeInBothBackends) {
    int differing = 0;
    for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
        if (FileNameFold(unit) != RecordFold(unit) && ++differing <= 10) {
            ADD_FAILURE() << std::hex << "U+" << unit << ": file name " << FileNameFold(unit) << ", record "
                          << RecordFold(unit);
        }
    }
    EXPECT_EQ(differing, 0);
}

// The store's files were named by the C library's upper case in C.UTF-8:
// the table gives every file name that gave, so values written then are
// found. Skipped where the locale is missing.
TEST(CaseFold, FileNamesAreThoseTheLocalesFoldGave) {
    const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (unicode == locale_t{}) GTEST_SKIP() << "no C.UTF-8 locale";
    int differing = 0;
    for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
        if (utf::IsSurrogate(unit)) continue;
        std::uint32_t earlier = static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(unit), unicode));
        if (earlier > 0xFFFF || utf::IsSurrogate(earlier)) earlier = unit;
        if (FileNameFold(unit) != earlier && ++differing <= 10) {
            ADD_FAILURE() << std::hex << "U+" << unit << ": " << FileNameFold(unit) << ", before " << earlier;
        }
    }
    freelocale(unicode);
    EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace varno::test
