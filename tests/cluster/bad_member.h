// A fake etcd member on a loopback port that misbehaves in one way: never
// answers, closes, resets, answers what is no etcd answer, or answers without
// end. Serves one connection after another until it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace varno::test {

enum class Misbehaviour {
    Silent,         // accepts (the kernel does) and never answers, as a stopped member
    Closes,         // reads the request and closes
    Resets,         // reads the request and resets the connection
    Garbage,        // HTTP 200 with a body that is not JSON
    NotEtcd,        // HTTP 200 with JSON that is no answer of etcd's
    HugeLength,     // announces 100 GB and sends without end
    EndlessChunks,  // chunks without end
    EndlessHead,    // a header line without end
};

inline const char* Describe(Misbehaviour misbehaviour) {
    switch (misbehaviour) {
        case Misbehaviour::Silent:
            return "silent";
        case Misbehaviour::Closes:
            return "closes";
        case Misbehaviour::Resets:
            return "resets";
        case Misbehaviour::Garbage:
            return "garbage under 200";
        case Misbehaviour::NotEtcd:
            return "JSON that is no etcd answer";
        case Misbehaviour::HugeLength:
            return "Content-Length: 100000000000";
        case Misbehaviour::EndlessChunks:
            return "chunks without end";
        case Misbehaviour::EndlessHead:
            return "a head without end";
    }
    return "?";
}

// A fake member on a loopback port: serves its misbehaviour to one
// connection after another until it goes.
class BadMember {
public:
    explicit BadMember(Misbehaviour misbehaviour) : misbehaviour_(misbehaviour) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (misbehaviour_ != Misbehaviour::Silent) server_ = std::thread([this] { Serve(); });
    }
    ~BadMember() {
        stop_ = true;
        if (server_.joinable()) server_.join();
        close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void Serve() {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            if (ReadRequest(connection)) Misbehave(connection);
            close(connection);
        }
    }

    bool ReadRequest(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd entry{connection, POLLIN, 0};
            if (stop_ || poll(&entry, 1, 50) < 0) return false;
            if (entry.revents == 0) continue;
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // Until the client gives up on the connection (or the member goes).
    void SendForever(int connection, const std::string& head, const std::string& piece) {
        if (!SendAll(connection, head)) return;
        while (!stop_ && SendAll(connection, piece)) {
        }
    }

    bool SendAll(int connection, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd entry{connection, POLLOUT, 0};
            if (stop_ || poll(&entry, 1, 50) < 0) return false;
            if (entry.revents == 0) continue;
            const ssize_t wrote = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    void Misbehave(int connection) {
        const std::string mebibyte(std::size_t(1) << 20, '7');
        switch (misbehaviour_) {
            case Misbehaviour::Silent:
            case Misbehaviour::Closes:
                return;
            case Misbehaviour::Resets: {
                const linger abort{1, 0};
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
            case Misbehaviour::Garbage:
                SendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot json!");
                return;
            case Misbehaviour::NotEtcd:
                SendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                return;
            case Misbehaviour::HugeLength:
                SendForever(connection, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", mebibyte);
                return;
            case Misbehaviour::EndlessChunks:
                SendForever(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                            "100000\r\n" + mebibyte + "\r\n");
                return;
            case Misbehaviour::EndlessHead:
                SendForever(connection, "HTTP/1.1 200 OK\r\nX-Padding: ", mebibyte);
                return;
        }
    }

    Misbehaviour misbehaviour_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

}  // namespace varno::test
