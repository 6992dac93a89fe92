/*
 * Turns UTF-16 texts into single printable words and back, and makes lock names from a per-run
 * part and a counter.
 */
#include "support/text.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "support/process.h"

namespace varno::test {

std::string ToToken(const Text& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string word = "u:";
    for (const VarnoChar unit : text) {
        const auto value = static_cast<std::uint16_t>(unit);
        // The highest four bits go first: the unit 0x20AC gives 20ac, and 0x0041 keeps its leading
        // zeros as 0041, which FromToken needs to cut the word every four digits.
        for (int shift = 12; shift >= 0; shift -= 4) word += kHex[(value >> shift) & 15];
    }
    return word;
}

Text FromToken(const std::string& word) {
    if (word.rfind("u:", 0) != 0) return FromUtf8(word);
    Text text;
    // Starts behind the prefix. Fewer than four digits left at the end are dropped, so u:00410
    // gives the one unit 0x0041.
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
