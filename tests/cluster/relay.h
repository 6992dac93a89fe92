// A loopback relay in front of one member, which a test bends the way a
// network may: it can be cut, as a network that drops a host (while cut, the
// connections through it are closed and new ones closed as they come, and
// the member goes on serving everyone else); it can hold back one request
// past its caller's deadline and deliver it later (the request named next,
// by a string its bytes carry, waits in the relay, and its connection stays
// open to the member after the client gave up on it; Deliver sends it on and
// waits for the member's answer, which goes nowhere); and it can hold every
// answer back for a while, as a member far away would (the request goes
// through at once, the answer's bytes come the delay later). It counts the
// connections made through it and the watch messages with events that it
// passed on. Otherwise every byte passes as it is.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace varno::test {

class Relay {
public:
    using Clock = std::chrono::steady_clock;

    // member: an http:// URL on 127.0.0.1. answerDelay: how long each of the
    // member's answers is held back.
    explicit Relay(const std::string& member, std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0))
        : memberPort_(static_cast<std::uint16_t>(std::atoi(member.substr(member.rfind(':') + 1).c_str()))),
          answerDelay_(answerDelay) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 64);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        pump_ = std::thread([this] { Pump(); });
    }
    ~Relay() {
        stop_ = true;
        pump_.join();
        CloseAll();
        close(listener_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    int Connections() const { return connections_; }
    // Watch messages that carried events (of any watch, on any connection),
    // so far: each is a waiter woken.
    int WatchEvents() const { return watchEvents_; }

    void Cut() { cut_ = true; }
    void Mend() { cut_ = false; }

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
        const auto until = Clock::now() + timeout;
        while (!answered_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return answered_;
    }

private:
    struct Answer {
        Clock::time_point due;
        std::string bytes;
    };
    struct Pair {
        int client = -1;  // -1 once the client closed its end of a held pair
        int member = -1;
        bool held = false;
        bool delivered = false;
        bool memberDone = false;
        std::string kept;            // the client's bytes while held
        std::deque<Answer> answers;  // the member's bytes, not yet due
        std::string tail;            // the end of the member's last bytes, which a pattern may straddle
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
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    static void Close(const Pair& pair) {
        if (pair.client >= 0) close(pair.client);
        close(pair.member);
    }

    void CloseAll() {
        for (const Pair& pair : pairs_) Close(pair);
        pairs_.clear();
    }

    void Accept() {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ++connections_;
        if (cut_) {
            close(client);
            return;
        }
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
            if (!pair.held) return false;
            // A held request outlives its client.
            close(pair.client);
            pair.client = -1;
            return true;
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

    // What the member sent, kept until it is due. False once the pair is done.
    bool FromMember(Pair& pair) {
        char buffer[16384];
        const ssize_t got = recv(pair.member, buffer, sizeof buffer, 0);
        if (got <= 0) {
            pair.memberDone = true;
            return !pair.answers.empty();
        }
        if (pair.delivered) answered_ = true;
        CountEvents(pair, std::string_view(buffer, std::size_t(got)));
        // An answer to a client that is gone goes nowhere.
        if (pair.client >= 0) {
            pair.answers.push_back({Clock::now() + answerDelay_, std::string(buffer, std::size_t(got))});
        }
        return true;
    }

    // A watch message with events has "events": in it once; no other answer
    // of the gateway's has (keys and values travel in base64).
    void CountEvents(Pair& pair, std::string_view bytes) {
        static constexpr char kPattern[] = "\"events\":";
        const std::string seen = pair.tail + std::string(bytes);
        for (std::size_t at = seen.find(kPattern); at != std::string::npos; at = seen.find(kPattern, at + 1)) {
            ++watchEvents_;
        }
        const std::size_t keep = std::min(seen.size(), sizeof kPattern - 2);
        pair.tail = seen.substr(seen.size() - keep);
    }

    // Passes on the answers that are due. False once the pair is done.
    static bool SendDue(Pair& pair) {
        while (!pair.answers.empty() && pair.answers.front().due <= Clock::now()) {
            if (pair.client < 0 ||
                !SendAll(pair.client, pair.answers.front().bytes.data(), pair.answers.front().bytes.size())) {
                return false;
            }
            pair.answers.pop_front();
        }
        return !(pair.memberDone && pair.answers.empty());
    }

    void DeliverHeld() {
        for (Pair& pair : pairs_) {
            if (!pair.held) continue;
            SendAll(pair.member, pair.kept.data(), pair.kept.size());
            pair.kept.clear();
            pair.held = false;
            pair.delivered = true;
            holding_ = false;
        }
    }

    // Until the next held answer is due, to the microsecond: a coarser wait
    // would add its own delay to the one asked for.
    timespec NextWait() const {
        auto wait = std::chrono::microseconds(10000);
        const auto now = Clock::now();
        for (const Pair& pair : pairs_) {
            if (pair.answers.empty()) continue;
            const auto due = std::chrono::ceil<std::chrono::microseconds>(pair.answers.front().due - now);
            wait = std::min(wait, std::max(due, std::chrono::microseconds(0)));
        }
        return timespec{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
    }

    void Pump() {
        while (!stop_) {
            if (cut_) CloseAll();
            if (deliver_.exchange(false)) DeliverHeld();
            std::vector<pollfd> entries{{listener_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                entries.push_back({pair.client, short(pair.client >= 0 ? POLLIN : 0), 0});
                entries.push_back({pair.member, short(pair.memberDone ? 0 : POLLIN), 0});
            }
            const timespec timeout = NextWait();
            ppoll(entries.data(), entries.size(), &timeout, nullptr);
            const std::size_t polled = pairs_.size();
            if (entries[0].revents != 0) Accept();
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < polled; ++i) {
                Pair& pair = pairs_[i];
                const bool open = (pair.client < 0 || entries[1 + 2 * i].revents == 0 || FromClient(pair)) &&
                                  (pair.memberDone || entries[2 + 2 * i].revents == 0 || FromMember(pair)) &&
                                  SendDue(pair) && (pair.client >= 0 || pair.held || pair.delivered);
                if (open) {
                    kept.push_back(std::move(pair));
                } else {
                    Close(pair);
                }
            }
            // Accept may have added a pair the poll did not cover.
            for (std::size_t i = polled; i < pairs_.size(); ++i) kept.push_back(std::move(pairs_[i]));
            pairs_ = std::move(kept);
        }
    }

    const std::uint16_t memberPort_;
    const std::chrono::milliseconds answerDelay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> deliver_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> answered_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> watchEvents_{0};
    std::mutex mutex_;  // guards marker_
    std::string marker_;
    std::vector<Pair> pairs_;  // the pump's alone
    std::thread pump_;
};

}  // namespace varno::test
