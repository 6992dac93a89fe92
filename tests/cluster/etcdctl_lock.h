// etcd's own lock recipe, as a client outside VARNO takes it: an
// `etcdctl lock` process on the test cluster, holding a key of its own in a
// folder it is given, stopped by its process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/cluster_main.h"

namespace varno::test {

class EtcdctlLock {
public:
    // etcdctl lock folder [command...]: with no command it holds until
    // told to stop; with one it runs it once it holds, and then lets go.
    explicit EtcdctlLock(const std::string& folder, std::vector<std::string> command = {}) {
        std::vector<std::string> words = {"/usr/bin/etcdctl", "--endpoints=" + TheCluster().Endpoints(), "lock",
                                          folder};
        words.insert(words.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            setenv("ETCDCTL_API", "3", 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~EtcdctlLock() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    EtcdctlLock(const EtcdctlLock&) = delete;
    EtcdctlLock& operator=(const EtcdctlLock&) = delete;

    // What it has printed within timeout: the key it holds (and its empty
    // value) once it holds, then the command's own output.
    std::string Printed(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || printed_.find('\n') != std::string::npos) return printed_;
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return printed_;
            char buffer[4096];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0) return printed_;
            printed_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Its exit status once it has ended within timeout; -1 while it runs.
    int Ended(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) return -1;
            usleep(20000);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Lets go of the lock as on Ctrl-C, and waits for it to end.
    int Release() {
        kill(pid_, SIGINT);
        return Ended(std::chrono::seconds(5));
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string printed_;
};

}  // namespace varno::test
