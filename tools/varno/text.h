// UTF-16 texts, as the library takes them, and UTF-8, as the rest of the
// world writes them; texts made safe and measured for a terminal; and texts
// as JSON strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "varno.h"

namespace varno::tool {

using Text = std::basic_string<VarnoChar>;

// UTF-8 to UTF-16 and back; what does not convert becomes U+FFFD.
Text FromUtf8(std::string_view utf8);
std::string ToUtf8(const Text& text);
inline std::string ToUtf8(const VarnoChar* text) { return ToUtf8(Text(text)); }

// text as UTF-8 for a person to read: any program of the user can name a
// lock or an owner, so characters that a terminal would act on (C0 and C1
// controls, DEL, line and paragraph separators, bidirectional overrides) and
// unpaired surrogates are written as escapes, \x1b or \u202e.
std::string Shown(const Text& text);

// The terminal cells that UTF-8 text takes: wide East Asian characters and
// emoji two, combining marks none. Made for texts from Shown.
std::size_t Cells(std::string_view utf8);

// utf8 cut to at most cells, the cut marked by an ellipsis at its end.
std::string CutToCells(std::string_view utf8, std::size_t cells);

// text as an exact JSON string, quotes included: controls and unpaired
// surrogates as \u escapes, everything else as UTF-8.
std::string JsonString(const Text& text);

}  // namespace varno::tool
