// UTF-16 texts, as the library takes them, and UTF-8, as the rest of the
// world writes them.
#pragma once

#include <string>
#include <string_view>

#include "varno.h"

namespace varno::tool {

using Text = std::basic_string<VarnoChar>;

// UTF-8 to UTF-16 and back; what does not convert becomes U+FFFD.
Text FromUtf8(std::string_view utf8);
std::string ToUtf8(const Text& text);
inline std::string ToUtf8(const VarnoChar* text) { return ToUtf8(Text(text)); }

}  // namespace varno::tool
