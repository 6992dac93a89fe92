// The HTTP client against a loopback server of the test's own that answers
// with canned bytes, written in pieces: the framings the gateway uses, and
// the answers a client must not take for one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cluster/http.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

// Accepts one connection, reads one request, then writes each piece with a
// pause between, and closes (or, with hold, keeps the connection open).
class CannedServer {
public:
    CannedServer(std::vector<std::string> pieces, bool hold = false) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this, pieces, hold] {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (const std::string& piece : pieces) {
                if (write(connection, piece.data(), piece.size()) < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (hold) {
                while (read(connection, buffer, sizeof buffer) > 0) {
                }
            }
            close(connection);
        });
    }
    ~CannedServer() {
        shutdown(listener_, SHUT_RDWR);
        server_.join();
        close(listener_);
    }
    Endpoint endpoint() const { return {"127.0.0.1", port_}; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
};

Deadline In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

struct Posted {
    HttpOutcome outcome = HttpOutcome::Unreached;
    int status = 0;
    std::string body;
};

Posted Post(const CannedServer& server, int ms = 1000) {
    HttpConnection connection;
    Posted posted;
    if (!connection.Open(server.endpoint(), In(ms))) return posted;
    posted.outcome = connection.Post("/v3/kv/range", "{}", In(ms), &posted.status, &posted.body);
    return posted;
}

TEST(Http, AnswersInEveryFramingArriveWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string body;
    };
    const Case cases[] = {
        {"sized", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
        {"sized, in pieces", {"HTTP/1.1 200 OK\r\nCont", "ent-length: 11\r\n", "\r\nhello", " world"}, "hello world"},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
         "hello world"},
        {"chunked, split inside sizes and ends",
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n", "a", "\r\n0123", "456789\r", "\n0\r\n", "\r\n"},
         "0123456789"},
        {"until the connection ends", {"HTTP/1.1 200 OK\r\n\r\nall of ", "it"}, "all of it"},
        {"empty", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, ""},
    };
    for (const Case& c : cases) {
        CannedServer server(c.pieces);
        const Posted posted = Post(server);
        EXPECT_EQ(posted.outcome, HttpOutcome::Answered) << c.what;
        EXPECT_EQ(posted.status, 200) << c.what;
        EXPECT_EQ(posted.body, c.body) << c.what;
    }
}

TEST(Http, WhatIsNoWholeAnswerIsNotTakenForOne) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        HttpOutcome outcome;
    };
    const Case cases[] = {
        {"closed before answering", {}, HttpOutcome::Unreached},
        {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, HttpOutcome::Broken},
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, HttpOutcome::Broken},
        {"chunk cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, HttpOutcome::Broken},
        {"bad chunk size",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"},
         HttpOutcome::Broken},
        {"chunk without its end",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXX0\r\n\r\n"},
         HttpOutcome::Broken},
        {"head that never ends", {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x')}, HttpOutcome::Broken},
    };
    for (const Case& c : cases) {
        CannedServer server(c.pieces);
        EXPECT_EQ(Post(server).outcome, c.outcome) << c.what;
    }
}

TEST(Http, ASilentServerTimesOutAtTheDeadline) {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel"}, true);
    const auto start = Clock::now();
    EXPECT_EQ(Post(server, 300).outcome, HttpOutcome::TimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Http, AStreamIsReadLineByLine) {
    CannedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "8\r\n{\"a\":1}\n\r\n",
                         "4\r\n{\"b\"\r\n", "5\r\n:2}\n{\r\n", "5\r\n\"c\":3\r\n", "2\r\n}\n\r\n"},
                        true);
    HttpConnection connection;
    ASSERT_TRUE(connection.Open(server.endpoint(), In(1000)));
    int status = 0;
    ASSERT_EQ(connection.StartStream("/v3/watch", "{}", In(1000), &status), HttpOutcome::Answered);
    EXPECT_EQ(status, 200);
    std::string line;
    for (const char* expected : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) {
        ASSERT_EQ(connection.NextLine(In(1000), &line), HttpOutcome::Answered);
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(connection.NextLine(In(200), &line), HttpOutcome::TimedOut);
}

}  // namespace
}  // namespace varno::test
