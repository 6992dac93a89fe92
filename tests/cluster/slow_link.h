// A loopback link to one member that holds every answer back for a while,
// as a member far away would (the request goes through at once, the
// answer's bytes come delay later), and counts the connections made
// through it and the watch messages with events that it passed on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

class SlowLink {
public:
    using Clock = std::chrono::steady_clock;

    // member: an http:// URL on 127.0.0.1.
    SlowLink(const std::string& member, std::chrono::milliseconds delay)
        : memberPort_(static_cast<std::uint16_t>(std::atoi(member.substr(member.rfind(':') + 1).c_str()))),
          delay_(delay) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 64);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        pump_ = std::thread([this] { Pump(); });
    }
    ~SlowLink() {
        stop_ = true;
        pump_.join();
        for (const auto& pair : pairs_) {
            close(pair->client);
            close(pair->member);
        }
        close(listener_);
    }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    int Connections() const { return connections_; }
    // Watch messages that carried events (of any watch, on any connection),
    // so far: each is a waiter woken.
    int WatchEvents() const { return watchEvents_; }

private:
    struct Held {
        Clock::time_point due;
        std::string bytes;
    };
    struct Pair {
        int client;
        int member;
        std::deque<Held> answers;  // the member's bytes, not yet due
        bool memberDone = false;
        std::string tail;  // the end of the member's last bytes, which a pattern may straddle
    };

    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void Accept() {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ++connections_;
        const int member = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(memberPort_);
        if (connect(member, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(member);
            close(client);
            return;
        }
        pairs_.push_back(std::make_unique<Pair>(Pair{client, member, {}, false, {}}));
    }

    static bool SendAll(int to, const char* data, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t wrote = send(to, data + sent, size - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // False once the pair is done with.
    bool Serve(Pair& pair, short fromClient, short fromMember) {
        char buffer[16384];
        if (fromClient != 0) {
            const ssize_t got = recv(pair.client, buffer, sizeof buffer, 0);
            if (got <= 0 || !SendAll(pair.member, buffer, std::size_t(got))) return false;
        }
        if (fromMember != 0 && !pair.memberDone) {
            const ssize_t got = recv(pair.member, buffer, sizeof buffer, 0);
            if (got <= 0) {
                pair.memberDone = true;
            } else {
                pair.answers.push_back({Clock::now() + delay_, std::string(buffer, std::size_t(got))});
                CountEvents(pair, pair.answers.back().bytes);
            }
        }
        while (!pair.answers.empty() && pair.answers.front().due <= Clock::now()) {
            if (!SendAll(pair.client, pair.answers.front().bytes.data(), pair.answers.front().bytes.size())) {
                return false;
            }
            pair.answers.pop_front();
        }
        return !(pair.memberDone && pair.answers.empty());
    }

    // A watch message with events has "events": in it once; no other answer
    // of the gateway's has (keys and values travel in base64).
    void CountEvents(Pair& pair, const std::string& bytes) {
        static constexpr char kPattern[] = "\"events\":";
        const std::string seen = pair.tail + bytes;
        for (std::size_t at = seen.find(kPattern); at != std::string::npos; at = seen.find(kPattern, at + 1)) {
            ++watchEvents_;
        }
        const std::size_t keep = std::min(seen.size(), sizeof kPattern - 2);
        pair.tail = seen.substr(seen.size() - keep);
    }

    void Pump() {
        while (!stop_) {
            std::vector<pollfd> entries{{listener_, POLLIN, 0}};
            for (const auto& pair : pairs_) {
                entries.push_back({pair->client, POLLIN, 0});
                entries.push_back({pair->member, short(pair->memberDone ? 0 : POLLIN), 0});
            }
            // Until the next held answer is due, to the microsecond: a
            // coarser wait would add its own delay to the one asked for.
            auto wait = std::chrono::microseconds(20000);
            const auto now = Clock::now();
            for (const auto& pair : pairs_) {
                if (pair->answers.empty()) continue;
                const auto due = std::chrono::ceil<std::chrono::microseconds>(pair->answers.front().due - now);
                wait = std::min(wait, std::max(due, std::chrono::microseconds(0)));
            }
            const timespec timeout{static_cast<time_t>(wait.count() / 1000000),
                                   static_cast<long>(wait.count() % 1000000) * 1000};
            ppoll(entries.data(), entries.size(), &timeout, nullptr);
            const std::size_t polled = pairs_.size();
            if (entries[0].revents != 0) Accept();
            std::vector<std::unique_ptr<Pair>> kept;
            for (std::size_t i = 0; i < polled; ++i) {
                if (Serve(*pairs_[i], entries[1 + 2 * i].revents, entries[2 + 2 * i].revents)) {
                    kept.push_back(std::move(pairs_[i]));
                } else {
                    close(pairs_[i]->client);
                    close(pairs_[i]->member);
                }
            }
            for (std::size_t i = polled; i < pairs_.size(); ++i) kept.push_back(std::move(pairs_[i]));
            pairs_ = std::move(kept);
        }
    }

    const std::uint16_t memberPort_;
    const std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> watchEvents_{0};
    std::vector<std::unique_ptr<Pair>> pairs_;  // the pump's alone
    std::thread pump_;
};

}  // namespace varno::test
