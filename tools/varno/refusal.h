// Why the library refused a lock or a look: the causes the tool can tell
// apart, found by the system's own part, and, in refusal.cpp, the one place
// that words each of them with what to do about it. A new cause is a new
// enumerator, found where it arises and worded there.
#pragma once

#include <string>

#include "text.h"

namespace varno::tool {

enum class RefusalCause {
    None,                   // nothing the tool can tell: the library's own reasons
    AnotherBuild,           // a process of another build keeps the namespace (detail: its id, or empty)
    NameWithBackslash,      // the name has a '\', which the namespace refuses
    NamespaceNotAbsolute,   // VARNO_NAMESPACE is not an absolute path (detail: its value)
    NamespaceOpenToOthers,  // the namespace folder may be entered by others (detail: its path)
    NamespaceNotOwned,      // the namespace folder is another user's (detail: its path)
    NamespaceNotFolder,     // the namespace is a link or no folder (detail: its path)
    NamespaceUnusable,      // the namespace folder cannot be made or opened (detail: path: error)
};

struct RefusalFacts {
    RefusalCause cause = RefusalCause::None;
    std::string detail;
};

// The system's part: what is wrong with the namespace itself (None when
// nothing the tool can see), and with the namespace or the name.
RefusalFacts FindNamespaceRefusal();
RefusalFacts FindRefusal(const Text& name);

struct Refusal {
    std::string message;  // the cause and what to do
    bool lasting;         // waiting longer will not change it
};

// Why name was refused: in cluster mode the cluster's word, else the cause
// found, else the library's general reason.
Refusal ExplainRefusal(const Text& name);
// The same for facts already found.
Refusal ExplainRefusal(const RefusalFacts& facts);

}  // namespace varno::tool
