/*
 * Turns UTF-16 lock names into ASCII key text and back, and builds the keys that locks and holder
 * records live under. A record key is folded first and then escaped, while a lock folder escapes
 * the name as given, so names differing only in case share a record but not a lock folder.
 * Changing the escaping or either fold moves existing keys.
 */
#include "cluster/names.h"

#include <cstdlib>
#include <utility>

#include "cluster/settings.h"
#include "common/case_fold.h"
#include "common/hex.h"

namespace varno::cluster {
namespace {

// The fold of records written before every letter of the plane was folded:
// ASCII, Latin-1, Greek and Cyrillic letters alone.
Utf16 EarlierUpper(Utf16 unit) {
    const unsigned u = unit;
    if (u >= 'a' && u <= 'z') return Utf16(u - 0x20);
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return Utf16(u - 0x20);
    // 0x3C2 is the final sigma: less 0x20 it would land on 0x3A2, which is no letter.
    if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return Utf16(u - 0x20);
    if (u >= 0x430 && u <= 0x44F) return Utf16(u - 0x20);
    if (u >= 0x450 && u <= 0x45F) return Utf16(u - 0x50);
    return unit;
}

}  // namespace

std::string EncodeUnits(const Utf16* units, std::size_t length) {
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned unit = units[i];
        if (unit > 0x20 && unit < 0x7F && unit != '/' && unit != '%') {
            text += static_cast<char>(unit);
        } else {
            // Always four digits and no terminator, hence the explicit size below: "a/b" becomes
            // "a%002Fb".
            char digits[4];
            hex::UnitDigits(unit, digits);
            text += '%';
            text.append(digits, sizeof digits);
        }
    }
    return text;
}

// On false, units may hold the part decoded so far.
bool DecodeUnits(std::string_view text, Units* units) {
    units->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            unsigned unit = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                // An escape cut off by the end of text counts as a bad digit.
                const int digit = i + k < text.size() ? hex::UpperDigitValue(text[i + k]) : -1;
                if (digit < 0) return false;
                unit = unit * 16 + static_cast<unsigned>(digit);
            }
            // Only what the encoder escapes: one spelling per name.
            if (unit > 0x20 && unit < 0x7F && unit != '/' && unit != '%') return false;
            *units += static_cast<Utf16>(unit);
            // Skips the digits; the loop's own step passes the '%'.
            i += 4;
        } else if (c > 0x20 && c < 0x7F && c != '/') {
            *units += static_cast<Utf16>(c);
        } else {
            return false;
        }
    }
    return true;
}

Units FoldCase(const Utf16* units, std::size_t length) {
    Units folded(units, length);
    for (Utf16& unit : folded) unit = static_cast<Utf16>(fold::UpperCase(unit));
    return folded;
}

std::string KeySpace::LockFolder(const Utf16* name, std::size_t length) const {
    // The closing '/' keeps the folder of "a" from being a prefix of the one of "ab".
    return prefix + "lock/" + EncodeUnits(name, length) + "/";
}

std::string KeySpace::RecordKey(const Utf16* name, std::size_t length) const {
    const Units folded = FoldCase(name, length);
    return prefix + "holder/" + EncodeUnits(folded.data(), folded.size());
}

std::string KeySpace::EarlierRecordKey(const Utf16* name, std::size_t length) const {
    Units folded(name, length);
    for (Utf16& unit : folded) unit = EarlierUpper(unit);
    // U+0101 differs here: the earlier fold leaves it alone, FoldCase makes it U+0100.
    if (folded == FoldCase(name, length)) return {};
    return prefix + "holder/" + EncodeUnits(folded.data(), folded.size());
}

KeySpace KeySpaceOfEnvironment() {
    std::string prefix = Setting("VARNO_CLUSTER_PREFIX");
    if (prefix.empty()) return KeySpace{"varno/"};
    // The prefix is a folder: "teamA" and "teamA/" name the same keys, and
    // neither reaches "teamAB/"'s.
    if (prefix.back() != '/') prefix += '/';
    return KeySpace{std::move(prefix)};
}

// folder must not be empty. "varno/lock/a/" gives "varno/lock/a0", as '0' follows '/' in ASCII.
std::string FolderEnd(std::string folder) {
    // Folders end in '/', never in 0xFF, so the last byte can simply grow.
    folder.back() = static_cast<char>(folder.back() + 1);
    return folder;
}

}  // namespace varno::cluster
