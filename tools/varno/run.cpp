// varno run: taking the lock (take.cpp) and running the command while it
// is held.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "exit_codes.h"
#include "lock/held_names.h"
#include "platform/platform.h"
#include "system.h"
#include "take.h"

namespace varno::tool {
namespace {

const char kRunUsage[] =
    "usage: varno run [OPTIONS] NAME [OPTIONS] [--] COMMAND [ARG...]\n"
    "       varno run [OPTIONS] -- NAME [--] COMMAND [ARG...]\n"
    "\n"
    "Takes the lock NAME, runs COMMAND while holding it, and gives it up when\n"
    "COMMAND ends, however it ends. When another holds NAME, prints who and\n"
    "exits with the conflict code. Should the tool itself be killed, COMMAND\n"
    "is ended with it: it never runs on without the lock.\n"
    "\n"
    "  --owner TEXT                 the holder name to record (default: user@host (pid N))\n"
    "  -n, --nonblock               answer at once when the lock is held\n"
    "  -w, --wait, --timeout SECONDS\n"
    "                               wait this long in all for the holder (0: answer at\n"
    "                               once; forever: until it is free; default: two seconds)\n"
    "  -E, --conflict-exit-code N   exit status when the lock is held (default 1)\n"
    "\n";

const StatusMeaning kRunStatuses[] = {
    {-1, "COMMAND's own"},
    {kExitHeld, "the lock is held (or the -E code)"},
    {kExitUsage, "wrong usage"},
    {kExitInternal, "the lock is refused (the message says why)"},
    {kExitLockLost, "the lock was lost while COMMAND ran, which was ended"},
    {kExitCannotRun, "COMMAND cannot be run"},
    {kExitNotFound, "COMMAND is not found"},
    {kExitSignalBase, "COMMAND or the wait ended by signal N"},
};

// Runs the command with the lock taken, and gives the lock up once the
// command has ended. Nothing between can leave the tool but the command's
// end: interrupts are caught and passed on to it.
int RunHoldingLock(const LockRequest& request) {
    const int interrupted = InterruptStatus();
    // Watched before the token is looked up: a lease lost in between is
    // seen by the one or the other, and the command does not start.
    bool lostBefore = false;
    if (ClusterMode()) {
        EndCommandIfLockLost();
        lostBefore = !ExportFencingToken(request.lockName);
    }
    const int status = interrupted != 0 || lostBefore ? interrupted : RunCommand(request.command);
    const auto lost = [&] {
        Err("varno run: lost the lock " + Shown(request.lockName) + " (its lease ended); the command was ended\n");
        return kExitLockLost;
    };
    if (ClusterMode() && (lostBefore || ClusterLockLost())) {
        // The lease that held the lock is gone: another may hold it now, so
        // there is nothing to give up, and the command's status says nothing.
        Unlock(1, request.lockName.c_str());
        return lost();
    }
    const std::uint32_t unlocked = Unlock(1, request.lockName.c_str());
    // The command may end before the keep-alive finds the lease gone (the
    // tool and the command stopped together past the TTL): the Unlock finds
    // it then, and the lock was lost during the command's run all the same.
    if (ClusterMode() && unlocked != Unlocked && (lock::LastClusterUnlockFoundLoss() || ClusterLockLost())) {
        return lost();
    }
    if (unlocked != Unlocked)
        Err("varno run: giving up " + Shown(request.lockName) + " returned " + Hex(unlocked) + "\n");
    return status;
}

}  // namespace

int Run(const std::vector<Text>& arguments) {
    LockRequest request;
    const CommandShape shape{"run", kRunUsage + ExitStatuses(kRunStatuses), true, true, false};
    if (const std::optional<int> done = ParseLockRequest(shape, arguments, request)) return *done;
    CatchInterrupts();
    if (const std::optional<int> notTaken = TakeLock("run", request)) return *notTaken;
    return RunHoldingLock(request);
}

}  // namespace varno::tool
