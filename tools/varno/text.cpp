/*
 * Converts text between UTF-16 and UTF-8 and prepares it for terminal columns and JSON. Each
 * public function walks its input one code point at a time, moving on by the number of units the
 * decoder reports, so a character is not split. For terminal output, Shown comes first and turns
 * controls into visible escapes; its result can then be measured by Cells or shortened by
 * CutToCells. The functions share constant width tables but no mutable state.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

#include "common/utf16.h"

namespace varno::tool {
namespace {

void AppendUtf8(std::string& out, std::uint32_t c) {
    char bytes[4];
    // The encoder returns the byte count and runs before append reads the buffer, so no terminator
    // is needed.
    out.append(bytes, utf::EncodeUtf8(c, bytes));
}

void AppendUtf16(Text& out, std::uint32_t c) {
    // From 0x10000 up a code point does not fit one 16-bit unit: U+1F600 becomes the pair D83D
    // DE00.
    if (c >= 0x10000) {
        out.push_back(static_cast<VarnoChar>(utf::HighSurrogateOf(c)));
        out.push_back(static_cast<VarnoChar>(utf::LowSurrogateOf(c)));
    } else {
        out.push_back(static_cast<VarnoChar>(c));
    }
}

// What a terminal may take as a command, or that changes how the text
// around it is laid out, rather than a character to show.
bool ActsOnTerminal(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || utf::IsSurrogate(c);
}

// Both ends are inclusive, so a single character has first equal to last.
struct Range {
    std::uint32_t first, last;
};

// Characters drawn over the one before them.
constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
                                {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200D}, {0x20D0, 0x20FF},
                                {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
// Characters that take two cells.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},
    {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD}};

template <std::size_t N>
bool InRanges(std::uint32_t c, const Range (&ranges)[N]) {
    for (const Range& range : ranges) {
        if (c >= range.first && c <= range.last) return true;
    }
    return false;
}

// U+0301 gives 0, U+4E2D gives 2 and a plain letter 1. A control such as a tab would also count as
// 1, whatever the terminal does with it.
std::size_t CellsOf(std::uint32_t c) {
    if (InRanges(c, kZeroWidth)) return 0;
    return InRanges(c, kDoubleWidth) ? 2 : 1;
}

}  // namespace

Text FromUtf8(std::string_view utf8) {
    Text out;
    for (std::size_t i = 0; i < utf8.size();) {
        const utf::Decoded decoded = utf::DecodeUtf8(utf8.data(), i, utf8.size());
        // Malformed input is replaced and the walk goes on, so the conversion does not fail.
        AppendUtf16(out, decoded.codePoint == utf::kInvalid ? utf::kReplacement : decoded.codePoint);
        i += decoded.units;
    }
    return out;
}

std::string ToUtf8(const Text& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const utf::Decoded decoded = utf::DecodeUtf16(text.data(), i, text.size());
        AppendUtf8(out, utf::IsSurrogate(decoded.codePoint) ? utf::kReplacement : decoded.codePoint);
        i += decoded.units;
    }
    return out;
}

std::string Shown(const Text& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const utf::Decoded decoded = utf::DecodeUtf16(text.data(), i, text.size());
        // Advance before the branch, because the continue below would otherwise decode the same
        // character forever.
        i += decoded.units;
        if (!ActsOnTerminal(decoded.codePoint)) {
            AppendUtf8(out, decoded.codePoint);
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, decoded.codePoint <= 0xFF ? "\\x%02x" : "\\u%04x",
                      static_cast<unsigned>(decoded.codePoint));
        out += escape;
    }
    return out;
}

std::size_t Cells(std::string_view utf8) {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const utf::Decoded decoded = utf::DecodeUtf8(utf8.data(), i, utf8.size());
        // CutToCells must count malformed bytes the same way, or its fit test and its cut would
        // disagree.
        cells += decoded.codePoint == utf::kInvalid ? 1 : CellsOf(decoded.codePoint);
        i += decoded.units;
    }
    return cells;
}

std::string CutToCells(std::string_view utf8, std::size_t cells) {
    if (Cells(utf8) <= cells) return std::string(utf8);
    constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026, one cell
    // This must come before the loop, where cells - 1 would wrap around for zero.
    if (cells == 0) return std::string();
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < utf8.size()) {
        const utf::Decoded decoded = utf::DecodeUtf8(utf8.data(), end, utf8.size());
        const std::size_t width = decoded.codePoint == utf::kInvalid ? 1 : CellsOf(decoded.codePoint);
        // One cell is kept for the ellipsis. Cutting "abcdef" to 4 keeps "abc", since "d" would
        // make 4 > 3. A wide character that would straddle the limit is dropped whole, so the
        // result can be a cell short. Combining marks add 0 and stay with the last kept character.
        if (used + width > cells - 1) break;
        used += width;
        end += decoded.units;
    }
    return std::string(utf8.substr(0, end)) + kEllipsis;
}

std::string JsonString(const Text& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const utf::Decoded decoded = utf::DecodeUtf16(text.data(), i, text.size());
        const std::uint32_t c = decoded.codePoint;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || utf::IsSurrogate(c)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            // Taking all the decoded units keeps a surrogate pair together for ToUtf8.
            out += ToUtf8(text.substr(i, decoded.units));
        }
        i += decoded.units;
    }
    return out + "\"";
}

}  // namespace varno::tool
