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

// A lock name no other test uses: "vt-<pid>-<n>-<tag>".
Text UniqueName(std::string_view tag);

}  // namespace varno::test
