/*
 * Turns a refused lock or look into one sentence for the user and a flag that says whether waiting
 * is pointless. In cluster mode the cluster's own failure text is the answer. Otherwise the
 * platform's reason picks a row of kWordings, and that row's finer check may replace the sentence
 * with a more exact one while the row's flag stays. A reason without a row goes to FindRefusal,
 * and the overload for RefusalFacts words what it finds. The checks run after the refusal, so they
 * describe the namespace as it is by then.
 */
#include "refusal.h"

#include <cstddef>

#include "cluster.h"

#if !defined(_WIN32)
#include "platform/posix/object_table.h"
#endif

namespace varno::tool {
namespace {

using Why = platform::Refusal;

// The tool's checks, where they say more than the platform's reason.
RefusalFacts NoFiner(const Text&) { return {}; }
// Empty facts carry the cause None, which tells ExplainRefusal to keep the row's own sentence.
RefusalFacts BackslashIn(const Text& name) {
    if (name.find(static_cast<VarnoChar>('\\')) != Text::npos) return {RefusalCause::NameWithBackslash, {}};
    return {};
}
// Goes straight to the namespace checks: the platform has already put the blame there, so the name
// is not looked at.
RefusalFacts NamespaceChecks(const Text&) { return FindNamespaceRefusal(); }
RefusalFacts OtherBuildsProcess(const Text&) {
    const long other = platform::NamespaceInUseByAnotherBuild();
    // AnotherBuild is reported even when no process id comes back, since the platform has already
    // given that reason; the other build may have gone in the meantime. The detail is then empty
    // and the message leaves the process out.
    return {RefusalCause::AnotherBuild, other > 0 ? std::to_string(other) : std::string()};
}

// finer is called without a null test, so a row with nothing to add must name NoFiner.
struct Wording {
    Why reason;
    // Waiting longer will not change it: a wait ends at once.
    bool lasting;
    // The cause, and what to do.
    const char* sentence;
    // The detail the tool's own checks add, where they find it.
    RefusalFacts (*finer)(const Text& name);
};

#if !defined(_WIN32)
// The sentence spells the number out as 4,096, so a new table size stops the build here until the
// text is changed with it.
static_assert(platform::posix::kTableProcesses == 4096, "the sentence for Processes names the number");
#endif

// Each reason the platform gives, worded once. Those that are not lasting
// pass when another process moves on, ends or gives something back, and
// are tried again within --wait.
constexpr Wording kWordings[] = {
    {Why::Name, true, "the name is one no lock may have; choose another name", BackslashIn},
    {Why::Namespace, true,
     "the namespace folder, or the .objects file in it, cannot be used; point VARNO_NAMESPACE at a "
     "private folder of your own (or unset it), and leave the files in it to VARNO",
     NamespaceChecks},
    {Why::OtherBuild, false,
     "the namespace is in use by another build of VARNO; it is free again once that build's processes "
     "have ended",
     OtherBuildsProcess},
    {Why::Busy, false,
     "the namespace's table stayed busy for the whole wait: another process holds its guard and does not "
     "go on (stopped, or starved of time); it passes once that process goes on or ends: wait longer "
     "(--wait) or end it",
     NoFiner},
    {Why::Processes, false,
     "too many processes use the namespace at once (4,096 at most); it passes as some of them end: wait "
     "longer (--wait), or run fewer at once",
     NoFiner},
    {Why::Room, false,
     "there is no room for another lock in the namespace: its file system is full or its table holds all "
     "it can; free space where the namespace folder is, or give up some locks",
     NoFiner},
    {Why::Handles, false, "this process has too many handles open in the namespace; it passes as it gives some back",
     NoFiner},
    {Why::OtherKind, true, "the name is used by another kind of object than a lock; choose another name", NoFiner},
    {Why::ClaimedElsewhere, false,
     "another process is making or ending the lock of that name; it passes once that process has "
     "finished: wait longer (--wait)",
     NoFiner},
    {Why::ClaimsFile, false,
     "the namespace's .claims file is missing or was replaced while processes use the namespace; it "
     "passes once they have ended: never remove files in the namespace folder while locks are held",
     NoFiner},
    {Why::Resources, false,
     "the system refused memory, a mapping or a file for the lock; it may pass: wait longer (--wait), "
     "or see what uses the system's memory and open files",
     NoFiner},
};

// Null means that the reason has no row, as with None; the caller then turns to the tool's own
// checks. The pointer leads into the constant table and stays valid.
const Wording* WordingOf(Why reason) {
    for (const Wording& wording : kWordings) {
        if (wording.reason == reason) return &wording;
    }
    return nullptr;
}

}  // namespace

// What detail holds depends on the cause: a process id, a setting's value, a path, or a path with
// an error. It is put into the message as it stands.
Refusal ExplainRefusal(const RefusalFacts& facts) {
    const std::string& detail = facts.detail;
    switch (facts.cause) {
        case RefusalCause::None:
            break;
        case RefusalCause::AnotherBuild:
            // With the detail "4120" this reads "another build of VARNO (process 4120); it is free
            // again"; with none the brackets go too. It is the one named cause that is not
            // lasting, since those processes can end.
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
    // Reached when the checks found nothing. Not lasting, because one of the possible causes, too
    // many locks held, can pass.
    return {"the name is refused, is used by another kind of object, or too many locks are held", false};
}

Refusal ExplainRefusal(const Text& name, platform::Refusal reason) {
    // The platform's reason is left unused in cluster mode, and the refusal is never called
    // lasting, so a wait may go on trying.
    if (ClusterMode()) {
        const std::string why = ClusterFailure();
        return {why.empty() ? "the cluster refused the lock" : why, false};
    }
    const Wording* wording = WordingOf(reason);
    // Here the flag comes from the cause that FindRefusal finds: a backslash in the name is
    // lasting, another build is not.
    if (wording == nullptr) return ExplainRefusal(FindRefusal(name));
    // Whether it lasts is the platform's to say; the checks only word it
    // more closely.
    if (const RefusalFacts facts = wording->finer(name); facts.cause != RefusalCause::None) {
        // For example, the reason Namespace and a folder of mode 0755: 0755 & 077 is 055, not
        // zero, so the message becomes the one for NamespaceOpenToOthers, with the folder's path
        // and the chmod to run, and lasting stays true from the row.
        return {ExplainRefusal(facts).message, wording->lasting};
    }
    return {wording->sentence, wording->lasting};
}

// Relies on None having no row in kWordings: outside cluster mode that sends the call on to
// FindRefusal.
Refusal ExplainRefusal(const Text& name) { return ExplainRefusal(name, platform::Refusal::None); }

}  // namespace varno::tool
