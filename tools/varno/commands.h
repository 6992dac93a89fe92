// The tool's commands, and what they share: reading words of the command
// line, writing output and usage errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "text.h"

namespace varno::tool {

int Run(const std::vector<Text>& arguments);
int Holder(const std::vector<Text>& arguments);
int Status(const std::vector<Text>& arguments);
int List(const std::vector<Text>& arguments);
int Forget(const std::vector<Text>& arguments);
int Hold(const std::vector<Text>& arguments);
int Release(const std::vector<Text>& arguments);
int Wait(const std::vector<Text>& arguments);

void Out(const std::string& utf8);
void Err(const std::string& utf8);

bool Is(const Text& word, const char* ascii);
bool StartsWith(const Text& word, const char* ascii);
bool IsHelp(const Text& word);
bool IsOption(const Text& word);

// Writes message, and where to find help, for command (null: the tool
// itself); the exit status for wrong usage.
int UsageError(const char* command, const std::string& message);

// An exit status and what it means, for a command's --help; -1 for a
// meaning with no status of its own (run: COMMAND's own status), and
// kExitSignalBase for 128+N.
struct StatusMeaning {
    int status;
    const char* meaning;
};
// "exit status: 0 ...; 1 ...\n", wrapped, from the codes of exit_codes.h.
template <std::size_t N>
std::string ExitStatuses(const StatusMeaning (&meanings)[N]) {
    return ExitStatuses(meanings, N);
}
std::string ExitStatuses(const StatusMeaning* meanings, std::size_t count);

// A lock name as the library takes it.
bool IsLockName(const Text& name);

// The one lock name a command takes, or the status to end with at once
// (its --help, or a usage error). "--" ends the options; with json, the
// command takes --json and *json says whether it was given.
std::optional<int> ParseSingleName(const char* command, const std::string& usage, const std::vector<Text>& arguments,
                                   Text& name, bool* json = nullptr);

// "NAME is held by HOLDER", for a person to read.
std::string HeldMessage(const Text& name, const Text& holder);

// What the lock is doing, looked at without taking it: locally its named
// mutex, in cluster mode the cluster's keys; none when the cluster does not
// answer.
std::optional<platform::MutexState> LookAtLock(const Text& name);
// The holder name recorded for name; empty when none is.
Text RecordedHolder(const Text& name);
// "free", "held", "abandoned", or "unknown" when the lock cannot be looked at.
const char* StateName(std::optional<platform::MutexState> state);

}  // namespace varno::tool
