// What run, hold and wait share: their options (the lock's name, the
// owner, how long to wait, the conflict status), taking the lock in short
// slices that together wait as long as --wait says, and waiting for a lock
// to come free without taking it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/limits.h"
#include "exit_codes.h"
#include "text.h"

namespace varno::tool {

// --wait forever.
inline constexpr double kForever = std::numeric_limits<double>::infinity();
// Without --wait, as long as one Lock waits.
inline constexpr double kOneAttemptSeconds = kWaitMs / 1000.0;
// The longest single call of a wait: an interrupt is answered within it, and
// a waiter that calls again this soon keeps its place in the line.
inline constexpr std::uint32_t kSliceMs = 250;

struct LockRequest {
    Text lockName;
    std::optional<Text> owner;  // the default is made once the command line is read
    bool ownerGiven = false;    // --owner, rather than the default
    double waitSeconds = kOneAttemptSeconds;
    int conflictStatus = kExitHeld;
    std::optional<long> untilExit;  // hold --until-exit PID
    std::vector<Text> command;      // run's COMMAND [ARG...]
};

// The command line a command takes: run's COMMAND, hold's --until-exit,
// wait's lack of an owner.
struct CommandShape {
    const char* name;
    std::string usage;  // for --help
    bool takesCommand;
    bool takesOwner;
    bool takesUntilExit;
};

// Fills request from the words after the command's name; the status to end
// with at once (--help, or wrong usage).
std::optional<int> ParseLockRequest(const CommandShape& shape, const std::vector<Text>& arguments,
                                    LockRequest& request);

// Takes the lock in slices until it is taken or --wait has passed: nothing
// when taken; else the status to end with (held by another, refused by the
// library for good or for all of --wait, interrupted), its message written.
// A refusal that may pass (a cluster electing a leader, a busy guard) is
// tried again within --wait.
std::optional<int> TakeLock(const char* command, const LockRequest& request);

// Waits in slices until nobody holds the lock (free or abandoned), without
// taking it or changing its record: 0 then; else the conflict status once
// --wait has passed, 70 when the lock cannot be looked at, or the interrupt's.
int AwaitFree(const char* command, const LockRequest& request);

// "0x0000002A".
std::string Hex(std::uint32_t code);

}  // namespace varno::tool
