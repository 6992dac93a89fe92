// The response parser over bytes alone, and the HTTP client against a
// loopback server of the test's own that answers with canned bytes, written
// in pieces: the framings the gateway uses, and the answers a client must not
// take for one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cluster/http.h"
#include "cluster/http_parser.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

// Accepts one connection, reads one request, then writes each piece with a
// pause between, and closes (or, with hold, keeps the connection open).
class CannedServer {
public:
    // The socket is already listening, and its port known, before the thread starts, so a client
    // may connect as soon as the constructor returns, even if accept has not yet been called.
    CannedServer(std::vector<std::string> pieces, bool hold = false) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // sin_port is still zero here, so the kernel picks a free port; getsockname below writes
        // it back into address. A fixed port could clash with another program or a test running
        // beside this one.
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // pieces and hold are captured by value because the thread goes on running after the
        // constructor's parameters are gone.
        server_ = std::thread([this, pieces, hold] {
            const int connection = accept(listener_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before a client came; there is
            // no connection to close then.
            if (connection < 0) return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (const std::string& piece : pieces) {
                // A client that gave up has closed: no SIGPIPE for the test program.
                if (send(connection, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
                // Without the pause the kernel could join neighbouring pieces into one read, and
                // the splits chosen by the tests would seldom reach the client as splits.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (hold) {
                // Ends when the client closes its side or the read fails. The destructor joins
                // this thread, so a client that outlives a holding server would leave that join
                // waiting.
                while (read(connection, buffer, sizeof buffer) > 0) {
                }
            }
            close(connection);
        });
    }
    ~CannedServer() {
        // On Linux this wakes a thread still blocked in accept, so the join returns even when
        // nobody connected. The descriptor is closed after the join, so its number cannot be
        // reused while the thread may still pass it to accept.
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

// Unreached stays in place when Open fails, so a failed connect and a Post that reports Unreached
// look alike to the tests.
struct Posted {
    HttpOutcome outcome = HttpOutcome::Unreached;
    int status = 0;
    std::string body;
};

// Open and Post each get a deadline of their own, so one call may take up to about twice ms.
Posted Post(const CannedServer& server, int ms = 1000) {
    HttpConnection connection;
    Posted posted;
    if (!connection.Open(server.endpoint(), In(ms))) return posted;
    posted.outcome = connection.Post("/v3/kv/range", "{}", In(ms), &posted.status, &posted.body);
    return posted;
}

// A status of 0 means the parser never reported a complete head.
struct Parsed {
    ParseStep last = ParseStep::NeedMore;
    int status = 0;
    bool keeps = false;
    std::string body;
};

// Feeds answer a byte at a time when byByte, else whole; then ends the
// connection if the parser still needs more.
Parsed ParseAll(std::string_view answer, bool byByte) {
    ResponseParser parser;
    parser.Start();
    Parsed parsed;
    std::size_t offset = 0;
    for (;;) {
        // With all bytes used, size is 0 in both modes and Feed is called once more with nothing.
        // This matters when the last byte came back as a Head or BodyPart step: the loop still has
        // to learn whether the answer is Done or needs more.
        const std::size_t size = byByte ? std::min<std::size_t>(1, answer.size() - offset) : answer.size() - offset;
        std::size_t used = 0;
        std::string_view part;
        const ParseStep step = parser.Feed(answer.data() + offset, size, &used, &part);
        // Feed may stop short of size, for instance after the head, so the offset moves by what
        // was used; the rest is offered again.
        offset += used;
        if (step == ParseStep::Head) {
            // Taken at the Head step alone: an answer refused inside its head leaves 0 and false,
            // while one refused later, in its body, keeps the status and keeps flag already seen.
            parsed.status = parser.status();
            parsed.keeps = parser.keepsConnection();
        } else if (step == ParseStep::BodyPart) {
            parsed.body.append(part);
        } else if (step == ParseStep::NeedMore && offset == answer.size()) {
            // End decides what a closed connection means: Done for a body that runs until the end,
            // Error for a chunk cut short. NeedMore with bytes left over does not come here; it
            // just goes round again.
            parsed.last = parser.End();
            return parsed;
        } else if (step == ParseStep::Done || step == ParseStep::Error) {
            parsed.last = step;
            return parsed;
        }
    }
}

TEST(ResponseParser, FramesAndRefusesAnswersHoweverTheyAreCut) {
    // Each line is 113 bytes with its line end, and lines are added until their sum passes
    // kMaxHeadBytes. The case built from it thus tests the limit on the whole head, not the one on
    // a single line.
    std::string padding;  // header lines each short, all of them too many
    while (padding.size() <= kMaxHeadBytes) padding += "X-Padding: " + std::string(100, 'x') + "\r\n";
    struct Case {
        const char* what;
        std::string answer;
        ParseStep last;
        int status;
        bool keeps;
        std::string body;
    };
    // The sizes past 64 bits are chosen for what they would wrap to. 18446744073709551617 is 2^64
    // + 1 and would become a length of 1; hexadecimal 10000000000000000 is 2^64 and would become
    // 0, the size that marks the last chunk. Chunk size 400001 is hexadecimal too: 4 MiB and one
    // byte.
    const Case cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ParseStep::Done, 200, true, "hello"},
        {"chunked with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: 1\r\n\r\n",
         ParseStep::Done, 200, true, "hello!"},
        {"until the connection ends", "HTTP/1.0 503 No\r\n\r\ngone", ParseStep::Done, 503, false, "gone"},
        {"told to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", ParseStep::Done, 200,
         false, ""},
        {"a length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", ParseStep::Error, 0,
         false, ""},
        {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n", ParseStep::Error,
         0, false, ""},
        {"a length with more than digits", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", ParseStep::Error, 0,
         false, ""},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ParseStep::Error, 0, false, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ParseStep::Error, 0,
         false, ""},
        {"a chunk past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", ParseStep::Error,
         200, true, ""},
        {"a chunk size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         ParseStep::Error, 200, true, ""},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", ParseStep::Error, 200,
         true, "hel"},
        {"a coding it cannot frame", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", ParseStep::Error, 0, false,
         ""},
        {"a status of letters", "HTTP/1.1 2x0 OK\r\n\r\n", ParseStep::Error, 0, false, ""},
        {"a header line without end", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxLineBytes, 'x'), ParseStep::Error, 0,
         false, ""},
        {"a head without end", "HTTP/1.1 200 OK\r\n" + padding, ParseStep::Error, 0, false, ""},
    };
    for (const Case& c : cases) {
        for (const bool byByte : {false, true}) {
            const Parsed parsed = ParseAll(c.answer, byByte);
            EXPECT_EQ(parsed.last, c.last) << c.what << (byByte ? ", a byte at a time" : "");
            EXPECT_EQ(parsed.status, c.status) << c.what;
            // Without a complete head the keeps flag was never read from the parser, so there is
            // nothing to compare.
            if (c.status != 0) {
                EXPECT_EQ(parsed.keeps, c.keeps) << c.what;
            }
            EXPECT_EQ(parsed.body, c.body) << c.what;
        }
    }
}

// The second answer follows the first with no gap, so a parser that used even one byte too many
// would spoil the next head.
TEST(ResponseParser, OneConnectionCarriesAnswerAfterAnswer) {
    const std::string two =
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n";
    ResponseParser parser;
    std::size_t offset = 0;
    for (const auto& [status, body] : {std::pair{200, "one"}, std::pair{404, "two"}}) {
        parser.Start();
        std::string got;
        ParseStep step = ParseStep::NeedMore;
        while (step != ParseStep::Done && step != ParseStep::Error) {
            std::size_t used = 0;
            std::string_view part;
            // Each call offers everything that is left, both answers at first. The parser itself
            // must stop at the end of the first one, at offset 41: 38 bytes of head and 3 of body.
            step = parser.Feed(two.data() + offset, two.size() - offset, &used, &part);
            offset += used;
            if (step == ParseStep::BodyPart) got.append(part);
        }
        EXPECT_EQ(step, ParseStep::Done);
        EXPECT_EQ(parser.status(), status);
        EXPECT_EQ(got, body);
    }
    // Shows that the blank line closing the last chunk was used up as well; left behind, it would
    // stand before the next answer on a kept connection.
    EXPECT_EQ(offset, two.size());
}

TEST(Http, AnswersInEveryFramingArriveWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string body;
    };
    // In the split case the size "a" is hexadecimal for 10 and arrives apart from its line end;
    // 0123 and 456789 make up the ten bytes, and the CR and LF after them come in different
    // pieces. Its header is also written in unusual case, which must not matter. The case without
    // a length relies on the server closing after its last piece.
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
    // Unreached is for a connection that closed without a byte of answer; once something has
    // arrived, the outcome is Broken. In the chunk without its end, size 2 covers "hi", and XX
    // stands where the line end must be.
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

TEST(Http, AnEndlessAnswerIsRefusedLongBeforeItsDeadline) {
    const std::string mebibyte(std::size_t(1) << 20, '7');
    std::vector<std::string> chunks = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"};
    // Hexadecimal 100000 is 1048576, the length of mebibyte. Each chunk is well below the size the
    // parser test refuses, so this case, 8 MiB in all, is caught by adding the chunks up.
    for (int i = 0; i < 8; ++i) chunks.push_back("100000\r\n" + mebibyte + "\r\n");
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a huge length", {"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", mebibyte, mebibyte}},
        {"chunks past the limit", chunks},
        {"a body until the end, past the limit",
         {"HTTP/1.1 200 OK\r\n\r\n", mebibyte, mebibyte, mebibyte, mebibyte, mebibyte}},
    };
    for (const Case& c : cases) {
        // The server holds the connection open, so Broken cannot come from an early close. A
        // client that merely kept waiting would report TimedOut after its five seconds instead.
        CannedServer server(c.pieces, true);
        EXPECT_EQ(Post(server, 5000).outcome, HttpOutcome::Broken) << c.what;
    }
}

// Three of the ten promised bytes arrive and then nothing, with the connection open. The lower
// bound shows that the client did wait; the upper one leaves room for a slow machine but not for a
// wait without end.
TEST(Http, ASilentServerTimesOutAtTheDeadline) {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel"}, true);
    const auto start = Clock::now();
    EXPECT_EQ(Post(server, 300).outcome, HttpOutcome::TimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Http, AStreamIsReadLineByLine) {
    // Chunks and lines are cut at different places: the third chunk ends the second line and also
    // holds the first byte of the third. NextLine must therefore keep what follows a line end for
    // its next call, and join a line spread over several chunks.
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
    // All three lines are used up and the server still holds the stream open, so silence counts as
    // a timeout, not as the end of the stream.
    EXPECT_EQ(connection.NextLine(In(200), &line), HttpOutcome::TimedOut);
}

}  // namespace
}  // namespace varno::test
