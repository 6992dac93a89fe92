// A child of fork running a piece of a test, for the posix tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace varno::test {

// Runs body in a child of fork; its result (true: passed) is the exit status.
// The child ends with _exit, running no handlers of the test program.
inline pid_t Spawn(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    return child;
}

// Whether the child ended by itself and passed.
inline bool Passed(pid_t child) {
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace varno::test
