/*
 * Starts the peer program with its standard input and output on two pipes, then sends it commands
 * as lines and reads back raw bytes. The destructor ends the conversation by closing the input and
 * waits for the exit, whereas Kill ends the peer at once and reaps it itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace varno::test {

unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

struct Peer::Impl {
    pid_t pid = -1;
    int toPeer = -1;
    int fromPeer = -1;
};

namespace {

std::string PeerPath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw std::runtime_error("cannot find the test program");
    std::string path(self, static_cast<std::size_t>(length));
    // Keeps the slash: /build/tests/suite gives /build/tests/varno-peer.
    return path.substr(0, path.rfind('/') + 1) + "varno-peer";
}

}  // namespace

Peer::Peer() : impl_(new Impl) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps a later peer from inheriting these ends, which would hold this pipe open
    // after the close in the destructor; dup2's copies survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string path = PeerPath();
    impl_->pid = fork();
    if (impl_->pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed; _exit skips the exit handlers and buffers copied from
        // the test process.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    impl_->toPeer = in[1];
    impl_->fromPeer = out[0];
    if (impl_->pid < 0) throw std::runtime_error("fork failed");
}

Peer::~Peer() {
    // Closed before the wait, so that a peer reading its input meets the end of it.
    close(impl_->toPeer);
    int status = 0;
    if (impl_->pid > 0) waitpid(impl_->pid, &status, 0);
    close(impl_->fromPeer);
    delete impl_;
}

void Peer::Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(impl_->toPeer, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("the peer is gone");
    }
}

std::size_t Peer::ReadSome(char* buffer, std::size_t size) {
    const ssize_t got = read(impl_->fromPeer, buffer, size);
    if (got <= 0) throw std::runtime_error("the peer ended without answering");
    return static_cast<std::size_t>(got);
}

void Peer::Pause() { kill(impl_->pid, SIGSTOP); }

void Peer::Resume() { kill(impl_->pid, SIGCONT); }

void Peer::Kill() {
    kill(impl_->pid, SIGKILL);
    int status = 0;
    waitpid(impl_->pid, &status, 0);
    // Tells the destructor that the process is already reaped.
    impl_->pid = -1;
}

}  // namespace varno::test
