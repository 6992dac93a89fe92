// UTF-16 texts for the tests: the tool's conversions, and the tests' own
// ways of writing and naming texts.
#pragma once

#include <string>
#include <string_view>

#include "varno/text.h"

namespace varno::test {

using tool::FromUtf8;
using tool::Text;
using tool::ToUtf8;

// Any text as one word of the peer's command lines: "u:" and four hex
// digits a unit, so spaces, controls and unpaired surrogates pass intact.
std::string ToToken(const Text& text);
// The inverse of ToToken; any other word is read as UTF-8.
Text FromToken(const std::string& word);

// A lock name no other test uses: "vt-<pid>-<start time>-<n>-<tag>".
Text UniqueName(std::string_view tag);

}  // namespace varno::test
