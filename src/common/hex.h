// Hexadecimal digits, read and written: the escapes of names (%XXXX), the
// groups of IPv6 addresses, HTTP chunk sizes, status codes in messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace varno::hex {

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The value of one digit of either case, or -1.
constexpr int DigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of one upper-case digit, or -1: for encodings that have one
// spelling of every value.
constexpr int UpperDigitValue(char c) noexcept { return c >= 'a' && c <= 'f' ? -1 : DigitValue(c); }

// The four digits of a UTF-16 unit, most significant first.
constexpr void UnitDigits(std::uint32_t unit, char (&out)[4]) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = kUpperDigits[(unit >> (12 - 4 * i)) & 15];
}

// A status or error code as "0x0000ABCD", as Windows documents them.
inline std::string Code(unsigned long code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", code);
    return text;
}

}  // namespace varno::hex
