// The peer program, run as a real second process and driven line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varno::test {

unsigned long CurrentProcessId();

class Peer {
public:
    Peer();
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(const std::string& command);
    std::string Reply();
    std::string Ask(const std::string& command) {
        Send(command);
        return Reply();
    }
    // Ends the peer at once, holding whatever it holds.
    void Kill();
    // SIGSTOP and SIGCONT (POSIX only): a process stalled, as a paused
    // virtual machine or a long collection would stall it.
    void Pause();
    void Resume();

private:
    struct Impl;
    // Up to size bytes of the peer's output; throws when it has ended.
    std::size_t ReadSome(char* buffer, std::size_t size);

    Impl* impl_;
    std::string pending_;  // read, not yet answered
};

// A peer's answer to "lock" or "unlock".
struct Answer {
    std::uint32_t code = 0;
    long elapsedMs = 0;
    std::optional<std::string> holder;  // none: the pointer was left null
};
Answer ParseAnswer(const std::string& reply);

}  // namespace varno::test
