#include "support/text.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "support/process.h"

namespace varno::test {

Text FromUtf8(std::string_view utf8) {
    Text out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < utf8.size(); ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3Fu);
        }
        i += static_cast<std::size_t>(extra) + 1;
        if (cp >= 0x10000) {
            out.push_back(static_cast<VarnoChar>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<VarnoChar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<VarnoChar>(cp));
        }
    }
    return out;
}

std::string ToUtf8(const VarnoChar* text) {
    std::string out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        std::uint32_t cp = static_cast<std::uint16_t>(text[i]);
        const auto next = static_cast<std::uint16_t>(text[i + 1]);
        if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00u);
            ++i;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string ToToken(const Text& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string word = "u:";
    for (const VarnoChar unit : text) {
        const auto value = static_cast<std::uint16_t>(unit);
        for (int shift = 12; shift >= 0; shift -= 4) word += kHex[(value >> shift) & 15];
    }
    return word;
}

Text FromToken(const std::string& word) {
    if (word.rfind("u:", 0) != 0) return FromUtf8(word);
    Text text;
    for (std::size_t i = 2; i + 4 <= word.size(); i += 4) {
        text.push_back(static_cast<VarnoChar>(std::stoul(word.substr(i, 4), nullptr, 16)));
    }
    return text;
}

Text UniqueName(std::string_view tag) {
    // Process ids come round again (quickly under Wine) and recorded names
    // outlive their processes, so the start time is part of every name.
    static const std::string run = std::to_string(CurrentProcessId()) + "-" +
                                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count() %
                                                  1000000000000);
    static std::atomic<int> counter{0};
    return FromUtf8("vt-" + run + "-" + std::to_string(counter++) + "-" + std::string(tag));
}

}  // namespace varno::test
