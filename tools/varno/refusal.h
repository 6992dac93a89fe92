// Why the library refused a lock or a look, and, in refusal.cpp, the one
// place that words each cause with what to do about it and says whether
// waiting may see it pass.
//
// Two sources: the platform's own word for the call just made
// (platform::LastRefusal(), which must be read right after the refused
// call, on the thread that made it), and, where it says nothing (Windows,
// the cluster, a look), the tool's own checks of the name and the
// namespace, made again after the fact. The checks also give the detail the
// platform's word lacks: which check the namespace failed, which process of
// another build keeps it.
#pragma once

#include <string>

#include "platform/platform.h"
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

// Why name was refused, given the platform's reason for the refused call
// (platform::LastRefusal() read right after it): in cluster mode the
// cluster's word; else the reason's own sentence, with the detail the
// tool's checks add; where the platform says None, the cause those checks
// find, else the library's general reason.
Refusal ExplainRefusal(const Text& name, platform::Refusal reason);
// The same without the platform's word (a look, which keeps none).
Refusal ExplainRefusal(const Text& name);
// The same for facts already found.
Refusal ExplainRefusal(const RefusalFacts& facts);

}  // namespace varno::tool
