#include "platform/posix/file_names.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace varno::platform::posix {
namespace {

bool IsHigh(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool StandsForItself(std::uint32_t c) {
    if (c >= 0xA0) return true;  // beyond ASCII and the C1 controls
    if (c < 0x20 || c >= 0x7F) return false;
    return c != '/' && c != '.' && c != '%' && c != '\\';
}

// Loaded with the library rather than on first use: loading a locale
// allocates, and Lock and Unlock must not.
locale_t unicodeLocale = locale_t{};
[[gnu::constructor]] void LoadUnicodeLocale() { unicodeLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}); }

// Upper case of one UTF-16 unit, by Unicode's simple mapping when the C.UTF-8
// locale is there, else of ASCII letters alone.
std::uint32_t Upper(std::uint32_t unit) {
    if (IsHigh(unit) || IsLow(unit)) return unit;
    if (unicodeLocale != locale_t{}) {
        const auto upper = static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(unit), unicodeLocale));
        return upper <= 0xFFFF && !IsHigh(upper) && !IsLow(upper) ? upper : unit;
    }
    return unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit;
}

class Writer {
public:
    explicit Writer(char (&out)[kFileNameBytes]) : out_(out) {}
    bool Put(char c) {
        if (length_ + 1 >= kFileNameBytes) return false;
        out_[length_++] = c;
        out_[length_] = 0;
        return true;
    }
    bool PutUtf8(std::uint32_t c) {
        if (c < 0x80) return Put(static_cast<char>(c));
        if (c < 0x800) return Put(static_cast<char>(0xC0 | (c >> 6))) && Put(Tail(c, 0));
        if (c < 0x10000) {
            return Put(static_cast<char>(0xE0 | (c >> 12))) && Put(Tail(c, 6)) && Put(Tail(c, 0));
        }
        return Put(static_cast<char>(0xF0 | (c >> 18))) && Put(Tail(c, 12)) && Put(Tail(c, 6)) && Put(Tail(c, 0));
    }
    bool PutEscape(std::uint32_t unit) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        return Put('%') && Put(kHex[(unit >> 12) & 15]) && Put(kHex[(unit >> 8) & 15]) && Put(kHex[(unit >> 4) & 15]) &&
               Put(kHex[unit & 15]);
    }

private:
    static char Tail(std::uint32_t c, int shift) { return static_cast<char>(0x80 | ((c >> shift) & 0x3F)); }
    char (&out_)[kFileNameBytes];
    std::size_t length_ = 0;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool EncodeFileName(const Utf16* name, Case nameCase, char (&fileName)[kFileNameBytes]) noexcept {
    fileName[0] = 0;
    if (name == nullptr || name[0] == 0) return false;
    Writer out(fileName);
    for (std::size_t i = 0; name[i] != 0; ++i) {
        std::uint32_t unit = name[i];
        if (nameCase == Case::Fold) unit = Upper(unit);
        bool ok;
        if (IsHigh(unit) && IsLow(name[i + 1])) {
            const std::uint32_t low = name[++i];
            ok = out.PutUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (!IsHigh(unit) && !IsLow(unit) && StandsForItself(unit)) {
            ok = out.PutUtf8(unit);
        } else {
            ok = out.PutEscape(unit);
        }
        if (!ok) return false;
    }
    return true;
}

long DecodeFileName(const char* fileName, Utf16* name, std::size_t capacity) noexcept {
    std::size_t length = 0;
    const auto put = [&](std::uint32_t unit) {
        if (length >= capacity) return false;
        name[length++] = static_cast<Utf16>(unit);
        return true;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(fileName);
    if (*p == 0) return -1;
    while (*p != 0) {
        std::uint32_t c = *p;
        if (c == '%') {
            std::uint32_t unit = 0;
            for (int k = 1; k <= 4; ++k) {
                const int digit = HexDigit(static_cast<char>(p[k]));
                if (digit < 0) return -1;
                unit = unit << 4 | static_cast<std::uint32_t>(digit);
            }
            // Only what the encoder escapes may be escaped, so each name has
            // one encoding; a zero ends a name and is never in one.
            if (unit == 0 || (StandsForItself(unit) && !IsHigh(unit) && !IsLow(unit))) return -1;
            // Nor is a pair of surrogates escaped one by one: the encoder
            // writes a pair as its character.
            if (IsLow(unit) && length > 0 && IsHigh(name[length - 1])) return -1;
            if (!put(unit)) return -1;
            p += 5;
            continue;
        }
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) return -1;
        if (extra > 0) c &= 0x3F >> extra;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) return -1;
            c = c << 6 | (p[k] & 0x3Fu);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[extra] || c > 0x10FFFF || IsHigh(c) || IsLow(c) || !StandsForItself(c)) {
            return -1;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            if (!put(0xD800 + ((c - 0x10000) >> 10)) || !put(0xDC00 + ((c - 0x10000) & 0x3FF))) return -1;
        } else if (!put(c)) {
            return -1;
        }
    }
    name[length] = 0;
    return static_cast<long>(length);
}

}  // namespace varno::platform::posix
