// UTF-16 texts for the tests, and the conversions they need.
#pragma once

#include <string>
#include <string_view>

#include "varno.h"

namespace varno::test {

using Text = std::basic_string<VarnoChar>;

Text FromUtf8(std::string_view utf8);
std::string ToUtf8(const VarnoChar* text);
inline std::string ToUtf8(const Text& text) { return ToUtf8(text.c_str()); }

// Any text as one word of the peer's command lines: "u:" and four hex
// digits a unit, so spaces, controls and unpaired surrogates pass intact.
std::string ToToken(const Text& text);
// The inverse of ToToken; any other word is read as UTF-8.
Text FromToken(const std::string& word);

// A lock name no other test uses: "vt-<pid>-<start time>-<n>-<tag>".
Text UniqueName(std::string_view tag);

}  // namespace varno::test
