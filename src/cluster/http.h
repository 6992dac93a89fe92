// A small HTTP/1.1 client: POST requests with JSON bodies on one kept-alive
// connection, answers framed by Content-Length or chunked, and streamed
// answers read line by line. Written over socket.h alone, so every platform
// shares it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

enum class HttpOutcome {
    Answered,
    // Nothing of an answer came: the connection was refused, or a kept-alive
    // one was closed under us. Another member may be asked.
    Unreached,
    TimedOut,
    Broken,  // the connection failed mid-answer or the answer is not HTTP
};

class HttpConnection {
public:
    HttpConnection() = default;
    ~HttpConnection() { Close(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool IsOpen() const { return socket_.valid(); }
    const Endpoint& endpoint() const { return endpoint_; }
    bool Open(const Endpoint& endpoint, Deadline deadline);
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
    HttpOutcome ReadHead(Deadline deadline, int* status);
    // Decodes more of the body into body_; Answered once it is complete.
    HttpOutcome ReadBodyPart(Deadline deadline, bool* complete);
    HttpOutcome ReceiveMore(Deadline deadline);

    Socket socket_;
    Endpoint endpoint_;
    std::string token_;
    std::string failure_;
    std::string received_;  // bytes read from the socket, not yet decoded
    std::string body_;      // decoded body bytes, not yet handed out
    bool chunked_ = false;
    bool closeAfter_ = false;
    bool bodyComplete_ = false;
    std::size_t remaining_ = 0;  // of the current chunk, or of a Content-Length body
    bool inChunkData_ = false;
};

}  // namespace varno::cluster
