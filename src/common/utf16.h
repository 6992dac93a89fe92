// UTF-16 and UTF-8, one code point at a time, without allocating: the rules
// the library's name encoding and the tools' text conversion share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varno::utf {

inline constexpr std::uint32_t kReplacement = 0xFFFD;

constexpr bool IsHighSurrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(std::uint32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsSurrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }

constexpr std::uint32_t CombineSurrogates(std::uint32_t high, std::uint32_t low) noexcept {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
constexpr std::uint16_t HighSurrogateOf(std::uint32_t c) noexcept {
    return static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10));
}
constexpr std::uint16_t LowSurrogateOf(std::uint32_t c) noexcept {
    return static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
}

// The code point at units[i] (a pair read whole), and how many units it
// took; an unpaired surrogate is returned as it is, one unit long.
struct Decoded {
    std::uint32_t codePoint;
    std::size_t units;
};
template <typename Unit>
constexpr Decoded DecodeUtf16(const Unit* units, std::size_t i, std::size_t length) noexcept {
    const auto unit = static_cast<std::uint32_t>(static_cast<std::uint16_t>(units[i]));
    if (IsHighSurrogate(unit) && i + 1 < length) {
        const auto low = static_cast<std::uint32_t>(static_cast<std::uint16_t>(units[i + 1]));
        if (IsLowSurrogate(low)) return {CombineSurrogates(unit, low), 2};
    }
    return {unit, 1};
}

// Writes c (at most U+10FFFF) as UTF-8 into out; the number of bytes.
constexpr std::size_t EncodeUtf8(std::uint32_t c, char (&out)[4]) noexcept {
    const auto tail = [](std::uint32_t value, int shift) {
        return static_cast<char>(0x80 | ((value >> shift) & 0x3F));
    };
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = tail(c, 0);
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = tail(c, 6);
        out[2] = tail(c, 0);
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = tail(c, 12);
    out[2] = tail(c, 6);
    out[3] = tail(c, 0);
    return 4;
}

// The code point at bytes[i] of a UTF-8 text of length bytes, and how many
// bytes it took; {kInvalid, 1} for a byte that starts no valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
inline constexpr std::uint32_t kInvalid = 0xFFFFFFFF;
constexpr Decoded DecodeUtf8(const char* bytes, std::size_t i, std::size_t length) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    const std::uint32_t first = byte(i);
    const int extra = first < 0x80             ? 0
                      : (first & 0xE0) == 0xC0 ? 1
                      : (first & 0xF0) == 0xE0 ? 2
                      : (first & 0xF8) == 0xF0 ? 3
                                               : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= length) return {kInvalid, 1};
    std::uint32_t c = extra == 0 ? first : first & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
        const std::uint32_t next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80) return {kInvalid, 1};
        c = c << 6 | (next & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || IsSurrogate(c)) return {kInvalid, 1};
    return {c, static_cast<std::size_t>(extra) + 1};
}

}  // namespace varno::utf
