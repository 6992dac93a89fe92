/*
 * Turns a UTF-16 name into a file name in the caller's fixed buffer, one unit or surrogate pair at
 * a time. A unit is upper-cased first if folding is asked for, then written as UTF-8 or as an
 * escape, and the first write that does not fit ends the work with false. Calls share only the
 * locale, which is set once at load and just read afterwards.
 */
#include "platform/posix/file_names.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "common/utf16.h"

namespace varno::platform::posix {
namespace {

using utf::IsHighSurrogate;
using utf::IsLowSurrogate;

// Loaded with the library rather than on first use: loading a locale
// allocates, and Lock and Unlock must not.
locale_t unicodeLocale = locale_t{};
[[gnu::constructor]] void LoadUnicodeLocale() { unicodeLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}); }

// Upper case of one UTF-16 unit, by Unicode's simple mapping when the C.UTF-8
// locale is there, else of ASCII letters alone.
std::uint32_t Upper(std::uint32_t unit) {
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) return unit;
    if (unicodeLocale != locale_t{}) {
        const auto upper = static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(unit), unicodeLocale));
        // A mapping that leaves 16 bits or lands on a surrogate is dropped, because the encoder
        // treats the result as one unit.
        return upper <= 0xFFFF && !IsHighSurrogate(upper) && !IsLowSurrogate(upper) ? upper : unit;
    }
    return unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit;
}

class Writer {
public:
    explicit Writer(char (&out)[kFileNameBytes]) : out_(out) {}
    bool Put(char c) {
        // One byte stays free for the zero: the 255th byte still goes in, the 256th is refused.
        if (length_ + 1 >= kFileNameBytes) return false;
        out_[length_++] = c;
        out_[length_] = 0;
        return true;
    }
    bool PutUtf8(std::uint32_t c) {
        if (c < 0x80) return Put(static_cast<char>(c));
        // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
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

}  // namespace

bool StandsForItself(std::uint32_t c) noexcept {
    // Surrogates pass here too, so the encoder rules them out before asking.
    if (c >= 0xA0) return true;  // beyond ASCII and the C1 controls
    if (c < 0x20 || c >= 0x7F) return false;
    return c != '/' && c != '.' && c != '%' && c != '\\';
}

bool EncodeFileName(const Utf16* name, Case nameCase, char (&fileName)[kFileNameBytes]) noexcept {
    fileName[0] = 0;
    if (name == nullptr || name[0] == 0) return false;
    Writer out(fileName);
    for (std::size_t i = 0; name[i] != 0; ++i) {
        std::uint32_t unit = name[i];
        if (nameCase == Case::Fold) unit = Upper(unit);
        bool ok;
        // The look ahead stays inside the name: this unit is not zero, so the next is at worst the
        // terminator.
        if (IsHighSurrogate(unit) && IsLowSurrogate(name[i + 1])) {
            const std::uint32_t low = name[++i];
            ok = out.PutUtf8(utf::CombineSurrogates(unit, low));
        } else if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit) && StandsForItself(unit)) {
            ok = out.PutUtf8(unit);
        } else {
            // With folding, a.b becomes A%002EB.
            ok = out.PutEscape(unit);
        }
        // fileName is left holding a terminated but incomplete name.
        if (!ok) return false;
    }
    return true;
}

}  // namespace varno::platform::posix
