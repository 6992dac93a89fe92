/*
 * Encodes a UTF-16 name in one pass: each unit or surrogate pair goes out as UTF-8 or as a
 * five-byte escape, through a bounded writer that keeps the buffer zero-terminated after every
 * byte.
 */
#include "platform/posix/file_names.h"

#include <cstdint>

#include "common/case_fold.h"
#include "common/hex.h"
#include "common/utf16.h"

namespace varno::platform::posix {
namespace {

using utf::IsHighSurrogate;
using utf::IsLowSurrogate;

class Writer {
public:
    explicit Writer(char (&out)[kFileNameBytes]) : out_(out) {}
    bool Put(char c) {
        // One byte stays reserved for the zero, so 255 bytes fit: 51 escaped units fill the buffer
        // exactly and a 52nd fails.
        if (length_ + 1 >= kFileNameBytes) return false;
        out_[length_++] = c;
        out_[length_] = 0;
        return true;
    }
    bool PutUtf8(std::uint32_t c) {
        char bytes[4];
        const std::size_t count = utf::EncodeUtf8(c, bytes);
        for (std::size_t i = 0; i < count; ++i) {
            if (!Put(bytes[i])) return false;
        }
        return true;
    }
    bool PutEscape(std::uint32_t unit) {
        char digits[4];
        hex::UnitDigits(unit, digits);
        return Put('%') && Put(digits[0]) && Put(digits[1]) && Put(digits[2]) && Put(digits[3]);
    }

private:
    char (&out_)[kFileNameBytes];
    std::size_t length_ = 0;
};

}  // namespace

bool StandsForItself(std::uint32_t c) noexcept {
    if (c >= 0xA0) return true;  // beyond ASCII and the C1 controls
    if (c < 0x20 || c >= 0x7F) return false;
    // '%' must itself be escaped, as %0025, or a literal one would read as an escape.
    return c != '/' && c != '.' && c != '%' && c != '\\';
}

bool EncodeFileName(const Utf16* name, Case nameCase, char (&fileName)[kFileNameBytes]) noexcept {
    fileName[0] = 0;
    if (name == nullptr || name[0] == 0) return false;
    Writer out(fileName);
    for (std::size_t i = 0; name[i] != 0; ++i) {
        std::uint32_t unit = name[i];
        if (nameCase == Case::Fold) unit = fold::UpperCase(unit);
        bool ok;
        // After the last unit, name[i + 1] is the terminating zero, so a trailing high surrogate
        // is escaped.
        if (IsHighSurrogate(unit) && IsLowSurrogate(name[i + 1])) {
            const std::uint32_t low = name[++i];
            ok = out.PutUtf8(utf::CombineSurrogates(unit, low));
        } else if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit) && StandsForItself(unit)) {
            ok = out.PutUtf8(unit);
        } else {
            ok = out.PutEscape(unit);
        }
        // The buffer then holds a cut-off encoding, which could match another name's: use it only
        // on true.
        if (!ok) return false;
    }
    return true;
}

}  // namespace varno::platform::posix
