// A loopback link to one member that holds back one request past its
// caller's deadline and delivers it later, as a network may: the request
// named next (by a string its bytes carry) waits in the link, and the
// connection it came on stays open to the member after the client gave up
// on it; Deliver sends it on and waits for the member's answer, which goes
// nowhere. Every other connection passes as it is.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

class LateLink {
public:
    // member: an http:// URL on 127.0.0.1.
    explicit LateLink(const std::string& member)
        : memberPort_(static_cast<std::uint16_t>(std::atoi(member.substr(member.rfind(':') + 1).c_str()))) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        pump_ = std::thread([this] { Pump(); });
    }
    ~LateLink() {
        stop_ = true;
        pump_.join();
        for (const Pair& pair : pairs_) {
            if (pair.client >= 0) close(pair.client);
            close(pair.member);
        }
        close(listener_);
    }
    LateLink(const LateLink&) = delete;
    LateLink& operator=(const LateLink&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The next bytes from a client that contain marker (and whatever follows
    // them on that connection) are held.
    void HoldNext(const std::string& marker) {
        std::lock_guard<std::mutex> guard(mutex_);
        marker_ = marker;
        holding_ = false;
    }
    // Whether a request is held now.
    bool Holding() const { return holding_; }
    // Sends what is held to the member; true once the member answered it.
    bool Deliver(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        answered_ = false;
        deliver_ = true;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!answered_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return answered_;
    }

private:
    struct Pair {
        int client = -1;  // -1 once the client closed its end of a held pair
        int member = -1;
        bool held = false;
        bool delivered = false;
        std::string kept;
    };

    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    static bool SendAll(int to, const char* data, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t wrote = send(to, data + sent, size - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            sent += std::size_t(wrote);
        }
        return true;
    }

    void Accept() {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int member = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(memberPort_);
        if (connect(member, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(member);
            close(client);
            return;
        }
        Pair pair;
        pair.client = client;
        pair.member = member;
        pairs_.push_back(std::move(pair));
    }

    // What the client sent: held, or passed on. False once the pair is done.
    bool FromClient(Pair& pair) {
        char buffer[16384];
        const ssize_t got = recv(pair.client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            close(pair.client);
            pair.client = -1;
            return pair.held;  // a held request outlives its client
        }
        if (!pair.held) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!marker_.empty() && std::string(buffer, std::size_t(got)).find(marker_) != std::string::npos) {
                pair.held = true;
                marker_.clear();
                holding_ = true;
            }
        }
        if (pair.held) {
            pair.kept.append(buffer, std::size_t(got));
            return true;
        }
        return SendAll(pair.member, buffer, std::size_t(got));
    }

    bool FromMember(Pair& pair) {
        char buffer[16384];
        const ssize_t got = recv(pair.member, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        if (pair.delivered) answered_ = true;
        return pair.client < 0 || SendAll(pair.client, buffer, std::size_t(got));
    }

    void Pump() {
        while (!stop_) {
            if (deliver_.exchange(false)) {
                for (Pair& pair : pairs_) {
                    if (!pair.held) continue;
                    SendAll(pair.member, pair.kept.data(), pair.kept.size());
                    pair.kept.clear();
                    pair.held = false;
                    pair.delivered = true;
                    holding_ = false;
                }
            }
            std::vector<pollfd> entries{{listener_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                entries.push_back({pair.client, pair.client >= 0 ? short(POLLIN) : short(0), 0});
                entries.push_back({pair.member, POLLIN, 0});
            }
            if (poll(entries.data(), entries.size(), 10) <= 0) continue;
            const std::size_t polled = pairs_.size();
            if (entries[0].revents != 0) Accept();
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < polled; ++i) {
                Pair& pair = pairs_[i];
                const bool open = (pair.client < 0 || entries[1 + 2 * i].revents == 0 || FromClient(pair)) &&
                                  (entries[2 + 2 * i].revents == 0 || FromMember(pair)) &&
                                  (pair.client >= 0 || pair.held || pair.delivered);
                if (open) {
                    kept.push_back(std::move(pair));
                } else {
                    if (pair.client >= 0) close(pair.client);
                    close(pair.member);
                }
            }
            // Accept may have added a pair the poll did not cover.
            for (std::size_t i = polled; i < pairs_.size(); ++i) kept.push_back(std::move(pairs_[i]));
            pairs_ = std::move(kept);
        }
    }

    const std::uint16_t memberPort_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> deliver_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> answered_{false};
    std::mutex mutex_;  // guards marker_
    std::string marker_;
    std::vector<Pair> pairs_;  // the pump's alone
    std::thread pump_;
};

}  // namespace varno::test
