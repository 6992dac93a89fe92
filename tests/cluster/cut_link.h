// A loopback link to one member that a test can cut, as a network that
// drops a host would: while cut, the connections through it are closed and
// new ones closed as they come, and the member itself goes on serving
// everyone else.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varno::test {

// One thread, the pump, carries bytes between each client and its own connection to the member.
// Callers on other threads touch only the two atomic flags, so pairs_ needs no lock.
class CutLink {
public:
    // member: an http:// URL on 127.0.0.1.
    explicit CutLink(const std::string& member)
        : memberPort_(static_cast<std::uint16_t>(std::atoi(member.substr(member.rfind(':') + 1).c_str()))) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose a free port; getsockname below reads back which one it
        // was.
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Started last, because the pump uses the listener from its first round on.
        pump_ = std::thread([this] { Pump(); });
    }
    // The pump is joined before anything is closed: until then it may still be polling or changing
    // the same sockets. When idle it notices stop_ within about 20 ms.
    ~CutLink() {
        stop_ = true;
        pump_.join();
        CloseAll();
        close(listener_);
    }
    CutLink(const CutLink&) = delete;
    CutLink& operator=(const CutLink&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Only sets the flag. The pump closes the connections on its next round, so they may live on
    // for a moment after this returns.
    void Cut() { cut_ = true; }
    void Mend() { cut_ = false; }

private:
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void CloseAll() {
        for (const auto& [client, member] : pairs_) {
            close(client);
            close(member);
        }
        pairs_.clear();
    }

    void Accept() {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // While cut, a connection is still accepted and then closed; left in the backlog, it would
        // look to the client like a member that is slow to answer.
        if (cut_) {
            close(client);
            return;
        }
        const int member = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(memberPort_);
        // If the member is down, the client's side is closed too, so that the client learns of it.
        if (connect(member, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(member);
            close(client);
            return;
        }
        pairs_.emplace_back(client, member);
    }

    // Moves what one end has to the other; false once either end is done.
    static bool Forward(int from, int to) {
        char buffer[16384];
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        // Zero is the end of the stream and a negative value an error; either one ends the pair in
        // both directions.
        if (got <= 0) return false;
        for (ssize_t sent = 0; sent < got;) {
            // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed end into an error, where SIGPIPE would end the test program.
            const ssize_t wrote = send(to, buffer + sent, std::size_t(got - sent), MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            sent += wrote;
        }
        return true;
    }

    void Pump() {
        while (!stop_) {
            // Done before the poll list is built, so that no closed descriptor gets into it.
            if (cut_) CloseAll();
            std::vector<pollfd> entries{{listener_, POLLIN, 0}};
            for (const auto& [client, member] : pairs_) {
                entries.push_back({client, POLLIN, 0});
                entries.push_back({member, POLLIN, 0});
            }
            // The timeout bounds how long a change of stop_ or cut_ goes unseen when there is no
            // traffic.
            if (poll(entries.data(), entries.size(), 20) <= 0) continue;
            // Counted before Accept can append a pair. Pair i has entries 1 + 2i and 2 + 2i: the
            // first pair 1 and 2, the second 3 and 4.
            const std::size_t polled = pairs_.size();
            if (entries[0].revents != 0) Accept();
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < polled; ++i) {
                const auto [client, member] = pairs_[i];
                const pollfd& fromClient = entries[1 + 2 * i];
                const pollfd& fromMember = entries[2 + 2 * i];
                // Any event counts, a hang-up or an error too, since the recv in Forward then
                // reports the end.
                const bool open = (fromClient.revents == 0 || Forward(client, member)) &&
                                  (fromMember.revents == 0 || Forward(member, client));
                if (open) {
                    kept.emplace_back(client, member);
                } else {
                    close(client);
                    close(member);
                }
            }
            // Accept may have added a pair the poll did not cover.
            for (std::size_t i = polled; i < pairs_.size(); ++i) kept.push_back(pairs_[i]);
            pairs_ = std::move(kept);
        }
    }

    const std::uint16_t memberPort_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::vector<std::pair<int, int>> pairs_;  // client, member; the pump's alone
    std::thread pump_;
};

}  // namespace varno::test
