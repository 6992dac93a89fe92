#include "cluster/http.h"

#include <cstdlib>

#include "cluster/tls.h"

namespace varno::cluster {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Heads and chunk-size lines are short; anything longer is not our server.
constexpr std::size_t kMaxHeadBytes = 16384;

}  // namespace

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
        if (host.find(':') != std::string_view::npos) return false;
    }
    if (host.empty()) return false;
    unsigned long number = 2379;
    if (!port.empty()) {
        number = 0;
        for (const char digit : port) {
            if (digit < '0' || digit > '9' || number > 65535) return false;
            number = number * 10 + static_cast<unsigned long>(digit - '0');
        }
        if (number == 0 || number > 65535) return false;
    }
    endpoint->host = std::string(host);
    endpoint->port = static_cast<std::uint16_t>(number);
    return true;
}

bool HttpConnection::Open(const Endpoint& endpoint, Deadline deadline) {
    Close();
    endpoint_ = endpoint;
    failure_.clear();
    socket_ = Connect(endpoint.host.c_str(), endpoint.port, deadline);
    if (!socket_.valid() || !endpoint.secure) return socket_.valid();
    // A https:// member is spoken to over TLS or not at all.
    if (endpoint.tls == nullptr || !StartTls(&socket_, *endpoint.tls, endpoint.host.c_str(), deadline, &failure_)) {
        Close();
        return false;
    }
    return true;
}

void HttpConnection::Close() {
    if (socket_.tls != nullptr && failure_.empty()) failure_ = TlsFailure(socket_.tls);
    cluster::Close(socket_);
    socket_ = Socket{};
    received_.clear();
    body_.clear();
}

HttpOutcome HttpConnection::Send(std::string_view path, std::string_view body, Deadline deadline) {
    std::string request;
    request.reserve(160 + body.size());
    request += "POST ";
    request += path;
    request += " HTTP/1.1\r\nHost: ";
    if (endpoint_.host.find(':') != std::string::npos) {
        request += '[';
        request += endpoint_.host;
        request += ']';
    } else {
        request += endpoint_.host;
    }
    request += ':';
    request += std::to_string(endpoint_.port);
    if (!token_.empty()) request += "\r\nAuthorization: " + token_;
    request += "\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    received_.clear();
    body_.clear();
    switch (SendAll(socket_, request.data(), request.size(), deadline)) {
        case IoResult::Done:
            return HttpOutcome::Answered;
        case IoResult::TimedOut:
            return HttpOutcome::TimedOut;
        default:
            return HttpOutcome::Unreached;
    }
}

HttpOutcome HttpConnection::ReceiveMore(Deadline deadline) {
    char buffer[16384];
    std::size_t got = 0;
    switch (Receive(socket_, buffer, sizeof buffer, &got, deadline)) {
        case IoResult::Done:
            received_.append(buffer, got);
            return HttpOutcome::Answered;
        case IoResult::TimedOut:
            return HttpOutcome::TimedOut;
        default:
            return HttpOutcome::Broken;
    }
}

HttpOutcome HttpConnection::ReadHead(Deadline deadline, int* status) {
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
        if (received_.size() > kMaxHeadBytes) return HttpOutcome::Broken;
        const bool nothingYet = received_.empty();
        const HttpOutcome more = ReceiveMore(deadline);
        if (more == HttpOutcome::Broken && nothingYet) return HttpOutcome::Unreached;
        if (more != HttpOutcome::Answered) return more;
    }
    const std::string_view head(received_.data(), end);
    // "HTTP/1.1 200 OK"
    if (head.substr(0, 5) != "HTTP/" || head.size() < 12 || head[8] != ' ') return HttpOutcome::Broken;
    *status = std::atoi(std::string(head.substr(9, 3)).c_str());
    chunked_ = false;
    closeAfter_ = head.substr(0, 8) == "HTTP/1.0";
    bool sized = false;
    remaining_ = 0;
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string_view line =
            head.substr(lineStart, lineEnd == std::string_view::npos ? head.npos : lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view name = Trim(line.substr(0, colon));
            const std::string_view value = Trim(line.substr(colon + 1));
            if (EqualsNoCase(name, "Content-Length")) {
                sized = true;
                remaining_ = std::strtoull(std::string(value).c_str(), nullptr, 10);
            } else if (EqualsNoCase(name, "Transfer-Encoding")) {
                chunked_ = EqualsNoCase(value, "chunked");
            } else if (EqualsNoCase(name, "Connection")) {
                closeAfter_ = EqualsNoCase(value, "close");
            }
        }
        lineStart = lineEnd;
    }
    if (!chunked_ && !sized) closeAfter_ = true;  // the body ends with the connection
    received_.erase(0, end + 4);
    inChunkData_ = false;
    bodyComplete_ = !chunked_ && sized && remaining_ == 0;
    return HttpOutcome::Answered;
}

HttpOutcome HttpConnection::ReadBodyPart(Deadline deadline, bool* complete) {
    for (;;) {
        if (bodyComplete_) {
            *complete = true;
            return HttpOutcome::Answered;
        }
        bool progressed = false;
        if (!chunked_) {
            const bool untilClose = closeAfter_ && remaining_ == 0;
            const std::size_t take = untilClose ? received_.size() : std::min(remaining_, received_.size());
            body_.append(received_, 0, take);
            received_.erase(0, take);
            if (!untilClose) {
                remaining_ -= take;
                if (remaining_ == 0) bodyComplete_ = true;
            }
            progressed = take > 0;
        } else if (inChunkData_) {
            const std::size_t take = std::min(remaining_, received_.size());
            body_.append(received_, 0, take);
            received_.erase(0, take);
            remaining_ -= take;
            progressed = take > 0;
            if (remaining_ == 0 && received_.size() >= 2) {
                if (received_.compare(0, 2, "\r\n") != 0) return HttpOutcome::Broken;
                received_.erase(0, 2);
                inChunkData_ = false;
                progressed = true;
            }
        } else if (const std::size_t lineEnd = received_.find("\r\n"); lineEnd != std::string::npos) {
            char* end = nullptr;
            const unsigned long long size = std::strtoull(received_.c_str(), &end, 16);
            if (end == received_.c_str()) return HttpOutcome::Broken;
            if (size == 0) {
                // The last chunk; trailers end with an empty line.
                const std::size_t trailerEnd = received_.find("\r\n\r\n", lineEnd);
                if (received_.compare(lineEnd, 4, "\r\n\r\n") == 0 || trailerEnd != std::string::npos) {
                    received_.clear();
                    bodyComplete_ = true;
                    continue;
                }
            } else {
                received_.erase(0, lineEnd + 2);
                remaining_ = static_cast<std::size_t>(size);
                inChunkData_ = true;
                progressed = true;
            }
        } else if (received_.size() > kMaxHeadBytes) {
            return HttpOutcome::Broken;
        }
        if (progressed) {
            *complete = false;
            return HttpOutcome::Answered;
        }
        const HttpOutcome more = ReceiveMore(deadline);
        if (more == HttpOutcome::Broken && !chunked_ && closeAfter_ && remaining_ == 0) {
            bodyComplete_ = true;  // the connection's end was the body's
            continue;
        }
        if (more != HttpOutcome::Answered) return more == HttpOutcome::Broken ? HttpOutcome::Broken : more;
    }
}

HttpOutcome HttpConnection::Post(std::string_view path, std::string_view body, Deadline deadline, int* status,
                                 std::string* answer) {
    HttpOutcome outcome = Send(path, body, deadline);
    if (outcome == HttpOutcome::Answered) outcome = ReadHead(deadline, status);
    bool complete = false;
    while (outcome == HttpOutcome::Answered && !complete) outcome = ReadBodyPart(deadline, &complete);
    if (outcome != HttpOutcome::Answered) {
        Close();
        return outcome;
    }
    answer->swap(body_);
    body_.clear();
    if (closeAfter_) Close();
    return HttpOutcome::Answered;
}

HttpOutcome HttpConnection::StartStream(std::string_view path, std::string_view body, Deadline deadline, int* status) {
    HttpOutcome outcome = Send(path, body, deadline);
    if (outcome == HttpOutcome::Answered) outcome = ReadHead(deadline, status);
    if (outcome != HttpOutcome::Answered) Close();
    return outcome;
}

HttpOutcome HttpConnection::NextLine(Deadline deadline, std::string* line) {
    for (;;) {
        if (const std::size_t end = body_.find('\n'); end != std::string::npos) {
            line->assign(body_, 0, end);
            body_.erase(0, end + 1);
            return HttpOutcome::Answered;
        }
        bool complete = false;
        const HttpOutcome outcome = ReadBodyPart(deadline, &complete);
        if (outcome != HttpOutcome::Answered) return outcome;
        if (complete) {
            if (body_.empty()) return HttpOutcome::Broken;  // the stream ended
            line->swap(body_);
            body_.clear();
            return HttpOutcome::Answered;
        }
    }
}

}  // namespace varno::cluster
