#include "refusal.h"

#include "cluster.h"

namespace varno::tool {

Refusal ExplainRefusal(const RefusalFacts& facts) {
    const std::string& detail = facts.detail;
    switch (facts.cause) {
        case RefusalCause::None:
            break;
        case RefusalCause::AnotherBuild:
            return {"the namespace is in use by another build of VARNO" +
                        (detail.empty() ? std::string() : " (process " + detail + ")") +
                        "; it is free again once that build's processes have ended",
                    false};
        case RefusalCause::NameWithBackslash:
            return {
                "a lock name may not contain a backslash ('\\'), which separates Windows' object namespaces; "
                "choose a name without one",
                true};
        case RefusalCause::NamespaceNotAbsolute:
            return {"VARNO_NAMESPACE is '" + detail +
                        "', not an absolute path; set it to a folder's path that "
                        "starts with '/', or unset it",
                    true};
        case RefusalCause::NamespaceOpenToOthers:
            return {"the namespace folder " + detail +
                        " is open to other users, who could take or break its "
                        "locks; make it private (chmod 700 " +
                        detail + ") or point VARNO_NAMESPACE at a folder of your own",
                    true};
        case RefusalCause::NamespaceNotOwned:
            return {"the namespace folder " + detail +
                        " belongs to another user; point VARNO_NAMESPACE at a "
                        "folder of your own",
                    true};
        case RefusalCause::NamespaceNotFolder:
            return {"the namespace " + detail +
                        " is a symbolic link or not a folder; point VARNO_NAMESPACE at a "
                        "folder of your own",
                    true};
        case RefusalCause::NamespaceUnusable:
            return {"the namespace folder cannot be made or opened (" + detail + ")", true};
    }
    return {"the name is refused, is used by another kind of object, or too many locks are held", false};
}

Refusal ExplainRefusal(const Text& name) {
    if (ClusterMode()) {
        const std::string reason = ClusterFailure();
        return {reason.empty() ? "the cluster refused the lock" : reason, false};
    }
    return ExplainRefusal(FindRefusal(name));
}

}  // namespace varno::tool
