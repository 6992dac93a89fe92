// Runs a program to its end, as the secured cluster's tests do natively and
// under Wine: its standard error kept, its exit status and how long it took.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cluster/tls_refusals.h"

namespace varno::test {

// words: the program (looked up on PATH when it names no folder) and its
// arguments. The settings are changed as given (an empty value unsets the
// variable); standard input and output are /dev/null.
inline Ran RunProgram(std::vector<std::string> words, const std::map<std::string, std::string>& changes) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(err[1], 2);
        for (const auto& [variable, value] : changes) {
            if (value.empty()) {
                unsetenv(variable.c_str());
            } else {
                setenv(variable.c_str(), value.c_str(), 1);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
    Ran ran;
    char buffer[4096];
    ssize_t got;
    while ((got = read(err[0], buffer, sizeof buffer)) > 0) ran.err.append(buffer, static_cast<std::size_t>(got));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace varno::test
