// A small HTTP/1.1 client: POST requests with JSON bodies on one kept-alive
// connection, and streamed answers read line by line. Every byte goes through
// socket.h and every answer through http_parser.h, so every platform shares
// it and no answer is bigger than the parser's limits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/http_parser.h"
#include "cluster/socket.h"

namespace varno::cluster {

class TlsContext;  // tls.h

struct Endpoint {
    std::string host;  // a name, or a numeric address without brackets
    std::uint16_t port = 0;
    bool secure = false;                   // https://: TLS, never plain
    std::shared_ptr<TlsContext> tls = {};  // of the client, for a secure endpoint
};

// "http://host:port" or "https://host:port" (also "[::1]:port", and the port
// defaults to 2379); false for anything else.
bool ParseEndpoint(std::string_view url, Endpoint* endpoint);

// "host:port", an IPv6 address in brackets ("[::1]:2379"): as a Host header
// and messages name the member.
std::string HostAndPort(const Endpoint& endpoint);

enum class HttpOutcome {
    Answered,
    // Nothing of an answer came: the connection was refused, or a kept-alive
    // one was closed under us. Another member may be asked.
    Unreached,
    TimedOut,
    Broken,  // the connection failed mid-answer, or the answer is not HTTP or beyond the limits
};

class HttpConnection {
public:
    HttpConnection() = default;
    ~HttpConnection() { Close(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool IsOpen() const { return socket_.valid(); }
    const Endpoint& endpoint() const { return endpoint_; }
    // Connects by deadline. A TLS handshake may run on past it, up to limit,
    // for as long as four round trips of the TCP connect take: a member far
    // away is slow, not silent.
    bool Open(const Endpoint& endpoint, Deadline deadline) { return Open(endpoint, deadline, deadline); }
    bool Open(const Endpoint& endpoint, Deadline deadline, Deadline limit);
    // How long the last Open took in all, and its TCP connect alone (one
    // round trip to the member).
    Clock::duration openTime() const { return openTime_; }
    Clock::duration connectTime() const { return connectTime_; }
    void Close();
    // The etcd token every request carries from now on; empty for none.
    void Authorize(std::string token) { token_ = std::move(token); }
    // Why the last Open or request failed, when the connection knows more
    // than its outcome says (the TLS layer's reason); empty otherwise.
    const std::string& failure() const { return failure_; }

    // One request and its whole answer; the connection stays open for the
    // next unless the server said otherwise.
    HttpOutcome Post(std::string_view path, std::string_view body, Deadline deadline, int* status, std::string* answer);

    // A request whose answer is a stream of lines (a watch): sends it and
    // reads the head; NextLine then gives each line of the body in turn.
    HttpOutcome StartStream(std::string_view path, std::string_view body, Deadline deadline, int* status);
    HttpOutcome NextLine(Deadline deadline, std::string* line);

private:
    HttpOutcome Send(std::string_view path, std::string_view body, Deadline deadline);
    // Reads until the parser has its next step: the head, a body part (in
    // *part, valid until the next call) or the end.
    HttpOutcome NextStep(Deadline deadline, ParseStep* step, std::string_view* part);
    HttpOutcome ReadHead(Deadline deadline, int* status);
    // After the answer: keeps the connection only when nothing is left over.
    void Finish();

    Socket socket_;
    Endpoint endpoint_;
    std::string token_;
    std::string failure_;
    Clock::duration openTime_{};
    Clock::duration connectTime_{};
    ResponseParser parser_;
    bool receivedAny_ = false;         // of the current answer
    std::size_t begin_ = 0, end_ = 0;  // the bytes in received_ not yet parsed
    char received_[16384];
    std::string lines_;  // a stream's body, not yet handed out as lines
};

}  // namespace varno::cluster
