// What the tool needs of the operating system beyond the library: its
// arguments, text output, running a command, interrupts, who and where it is.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace varno::tool {

// The tool itself, given its arguments after the program name.
int Main(const std::vector<Text>& arguments);

void Write(std::FILE* stream, std::string_view utf8);
bool IsTerminal(std::FILE* stream);
// The width of the terminal that stream writes to; 0 when it is none or
// does not say.
std::size_t TerminalColumns(std::FILE* stream);

// "user@host (pid N)".
Text DefaultOwner();

// Sets a variable of the tool's environment, which the library and the
// commands it runs see.
void SetEnvironment(const char* name, const std::string& value);

// From now on an interrupt (Ctrl-C, or a signal asking the tool to end) is
// remembered rather than ending the tool, and is passed on to the command
// that RunCommand runs.
void CatchInterrupts();
// The exit status that reports the first interrupt caught, or 0 for none.
int InterruptStatus();

// Runs command (its first word looked up on the path) and waits for it to
// end: its exit status, or 126 when it cannot be run and 127 when it is not
// found (with a message). The command is bound to the tool, which holds its
// lock: should the tool be killed, the system ends the command too (on
// Linux the command itself, by a parent-death signal; on Windows every
// process of its job).
int RunCommand(const std::vector<Text>& command);

// From any thread: the lock the command runs under is gone. RunCommand ends
// the command at once (on Linux SIGTERM, then SIGKILL after a second; on
// Windows every process of its job), even one not started yet.
void LockLost();

#if !defined(_WIN32)
// The namespace folder's path, as the library chooses it; empty when
// VARNO_NAMESPACE is not an absolute path.
std::string NamespacePath();
#endif

}  // namespace varno::tool
