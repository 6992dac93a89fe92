/*
 * Carries one request at a time over a socket and hands the received bytes to the parser, which
 * decides where the answer ends. Open connects, with a TLS handshake for a secure endpoint; Send
 * writes the request and restarts the parser; NextStep alternates between parsing and receiving,
 * and ReadHead, Post and NextLine are built on it. received_, begin_ and end_ carry unparsed bytes
 * from one step to the next. Open has to succeed before Post or StartStream, and StartStream
 * before NextLine.
 */
#include "cluster/http.h"

#include <algorithm>

#include "cluster/tls.h"

namespace varno::cluster {
namespace {

// The one place a request's head is made, so that a header every request
// carries is one line here.
void AppendRequestHead(const Endpoint& endpoint, std::string_view path, std::size_t bodySize, const std::string& token,
                       std::string* request) {
    *request += "POST ";
    *request += path;
    *request += " HTTP/1.1\r\nHost: ";
    *request += HostAndPort(endpoint);
    if (!token.empty()) *request += "\r\nAuthorization: " + token;
    *request += "\r\nContent-Type: application/json\r\nContent-Length: ";
    *request += std::to_string(bodySize);
    *request += "\r\n\r\n";
}

}  // namespace

std::string HostAndPort(const Endpoint& endpoint) {
    const bool address6 = endpoint.host.find(':') != std::string::npos;
    return (address6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

bool ParseEndpoint(std::string_view url, Endpoint* endpoint) {
    constexpr std::string_view scheme = "http://";
    constexpr std::string_view secureScheme = "https://";
    endpoint->secure = url.substr(0, secureScheme.size()) == secureScheme;
    if (endpoint->secure)
        url.remove_prefix(secureScheme.size());
    else if (url.substr(0, scheme.size()) == scheme)
        url.remove_prefix(scheme.size());
    else if (url.find("://") != std::string_view::npos)
        return false;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // Trailing slashes are gone by now, so a slash that is left starts a path: "a:1/" passes,
    // "a:1/v3" is refused.
    if (url.empty() || url.find('/') != std::string_view::npos) return false;
    std::string_view host = url, port;
    if (url.front() == '[') {
        const std::size_t close = url.find(']');
        if (close == std::string_view::npos) return false;
        host = url.substr(1, close - 1);
        std::string_view rest = url.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) {
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
        // An IPv6 address without brackets is ambiguous: "::1" would split into host ":" and port
        // "1", and the colon left in the host gives it away.
        if (host.find(':') != std::string_view::npos) return false;
    }
    if (host.empty()) return false;
    unsigned long number = 2379;
    if (!port.empty()) {
        number = 0;
        for (const char digit : port) {
            // Testing number before it grows keeps it at 655359 or less however many digits come;
            // a value such as 65536 leaves the loop and is refused below.
            if (digit < '0' || digit > '9' || number > 65535) return false;
            number = number * 10 + static_cast<unsigned long>(digit - '0');
        }
        if (number == 0 || number > 65535) return false;
    }
    endpoint->host = std::string(host);
    endpoint->port = static_cast<std::uint16_t>(number);
    return true;
}

bool HttpConnection::Open(const Endpoint& endpoint, Deadline deadline, Deadline limit) {
    Close();
    endpoint_ = endpoint;
    // Cleared after Close, which may itself store a reason from the old connection's TLS layer.
    failure_.clear();
    const Deadline start = Clock::now();
    socket_ = Connect(endpoint.host.c_str(), endpoint.port, deadline);
    const Deadline connected = Clock::now();
    connectTime_ = openTime_ = connected - start;
    if (!socket_.valid() || !endpoint.secure) return socket_.valid();
    // The handshake takes one or two round trips and the member's signing.
    const Deadline handshakeDeadline = std::min(limit, std::max(deadline, connected + 4 * connectTime_));
    // A https:// member is spoken to over TLS or not at all.
    if (endpoint.tls == nullptr ||
        !StartTls(&socket_, *endpoint.tls, endpoint.host.c_str(), handshakeDeadline, &failure_)) {
        // Close fills failure_ only when it is empty, so a reason StartTls gave survives.
        Close();
        return false;
    }
    openTime_ = Clock::now() - start;
    return true;
}

void HttpConnection::Close() {
    // Asked while socket_ still has its TLS state, which the lines below give up.
    if (socket_.tls != nullptr && failure_.empty()) failure_ = TlsFailure(socket_.tls);
    cluster::Close(socket_);
    socket_ = Socket{};
    begin_ = end_ = 0;
    lines_.clear();
}

HttpOutcome HttpConnection::Send(std::string_view path, std::string_view body, Deadline deadline) {
    std::string request;
    request.reserve(160 + body.size());
    AppendRequestHead(endpoint_, path, body.size(), token_, &request);
    request += body;
    parser_.Start();
    receivedAny_ = false;
    lines_.clear();
    switch (SendAll(socket_, request.data(), request.size(), deadline)) {
        case IoResult::Done:
            return HttpOutcome::Answered;
        case IoResult::TimedOut:
            return HttpOutcome::TimedOut;
        default:
            return HttpOutcome::Unreached;
    }
}

HttpOutcome HttpConnection::NextStep(Deadline deadline, ParseStep* step, std::string_view* part) {
    // Parsing comes before receiving, since one receive may hold several steps: with a 200-byte
    // head in 1000 bytes, the first call stops at begin_ 200 and the next reads the body from
    // there without touching the socket.
    for (;;) {
        std::size_t used = 0;
        *step = parser_.Feed(received_ + begin_, end_ - begin_, &used, part);
        begin_ += used;
        if (*step == ParseStep::Error) return HttpOutcome::Broken;
        if (*step != ParseStep::NeedMore) return HttpOutcome::Answered;
        std::size_t got = 0;
        // NeedMore means the buffer is used up, so receiving over it from the start loses nothing.
        const IoResult result = Receive(socket_, received_, sizeof received_, &got, deadline);
        if (result == IoResult::Done) {
            begin_ = 0;
            end_ = got;
            receivedAny_ = true;
            continue;
        }
        if (result == IoResult::TimedOut) return HttpOutcome::TimedOut;
        // A kept-alive connection the server closed before answering: nothing
        // was said, and another connection may be asked.
        if (!receivedAny_) return HttpOutcome::Unreached;
        *step = parser_.End();
        // End accepts the close only for a body that runs until it; a sized or chunked body cut
        // short is Broken.
        return *step == ParseStep::Done ? HttpOutcome::Answered : HttpOutcome::Broken;
    }
}

HttpOutcome HttpConnection::ReadHead(Deadline deadline, int* status) {
    ParseStep step = ParseStep::NeedMore;
    std::string_view part;
    const HttpOutcome outcome = NextStep(deadline, &step, &part);
    if (outcome != HttpOutcome::Answered) return outcome;
    if (step != ParseStep::Head) return HttpOutcome::Broken;
    *status = parser_.status();
    return HttpOutcome::Answered;
}

void HttpConnection::Finish() {
    // Bytes past the answer's end belong to no request of ours.
    if (!parser_.keepsConnection() || begin_ != end_) Close();
}

HttpOutcome HttpConnection::Post(std::string_view path, std::string_view body, Deadline deadline, int* status,
                                 std::string* answer) {
    answer->clear();
    HttpOutcome outcome = Send(path, body, deadline);
    if (outcome == HttpOutcome::Answered) outcome = ReadHead(deadline, status);
    ParseStep step = ParseStep::Head;
    while (outcome == HttpOutcome::Answered && step != ParseStep::Done) {
        std::string_view part;
        outcome = NextStep(deadline, &step, &part);
        // part points into received_, which a later NextStep may overwrite, so the bytes are
        // copied at once.
        if (step == ParseStep::BodyPart) answer->append(part);
    }
    if (outcome != HttpOutcome::Answered) {
        // The rest of a late answer would otherwise be read as the answer to the next request.
        // *answer may hold part of a body by now.
        Close();
        return outcome;
    }
    Finish();
    return HttpOutcome::Answered;
}

HttpOutcome HttpConnection::StartStream(std::string_view path, std::string_view body, Deadline deadline, int* status) {
    HttpOutcome outcome = Send(path, body, deadline);
    if (outcome == HttpOutcome::Answered) outcome = ReadHead(deadline, status);
    if (outcome != HttpOutcome::Answered) Close();
    return outcome;
}

// On a timeout lines_ and the parser keep what they have and the connection stays open, so a later
// call goes on in mid-line. The parts "ab" and "c\nd" give the line "abc" and leave "d" waiting.
HttpOutcome HttpConnection::NextLine(Deadline deadline, std::string* line) {
    for (;;) {
        if (const std::size_t end = lines_.find('\n'); end != std::string::npos) {
            line->assign(lines_, 0, end);
            lines_.erase(0, end + 1);
            return HttpOutcome::Answered;
        }
        ParseStep step = ParseStep::NeedMore;
        std::string_view part;
        const HttpOutcome outcome = NextStep(deadline, &step, &part);
        if (outcome != HttpOutcome::Answered) return outcome;
        if (step == ParseStep::BodyPart) {
            lines_.append(part);
        } else if (step == ParseStep::Done) {
            if (lines_.empty()) return HttpOutcome::Broken;  // the stream ended
            // A last line without a newline is still handed out, once: the swap puts the caller's
            // old text in lines_, and clearing it lets the next call find the stream's end.
            line->swap(lines_);
            lines_.clear();
            return HttpOutcome::Answered;
        }
    }
}

}  // namespace varno::cluster
