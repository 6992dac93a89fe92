// Sockets over the POSIX calls: non-blocking descriptors waited on with poll,
// so every operation keeps to its deadline.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cluster/socket.h"
#include "cluster/tls.h"

namespace varno::cluster {
namespace {

int MillisecondsLeft(Deadline deadline) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits until fd is ready for events; false on timeout or failure.
IoResult AwaitReady(int fd, short events, Deadline deadline) noexcept {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int left = MillisecondsLeft(deadline);
        const int ready = ::poll(&entry, 1, left);
        if (ready > 0) return IoResult::Done;
        if (ready == 0) {
            if (left == 0 || Clock::now() >= deadline) return IoResult::TimedOut;
            continue;
        }
        if (errno != EINTR) return IoResult::Failed;
    }
}

bool ConnectTo(int fd, const addrinfo& address, Deadline deadline) noexcept {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (AwaitReady(fd, POLLOUT, deadline) != IoResult::Done) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

Socket Connect(const char* host, std::uint16_t port, Deadline deadline) noexcept {
    char service[8];
    int length = 0;
    char digits[8];
    for (unsigned value = port; value != 0 || length == 0; value /= 10) digits[length++] = char('0' + value % 10);
    for (int i = 0; i < length; ++i) service[i] = digits[length - 1 - i];
    service[length] = 0;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, service, &hints, &found) != 0) return {};
    Socket result;
    for (const addrinfo* address = found; address != nullptr && !result.valid(); address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        if (ConnectTo(fd, *address, deadline) && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
            result.value = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return result;
}

IoResult SendAll(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept {
    if (socket.tls != nullptr) return TlsSend(socket.tls, data, size, deadline);
    return PlainSend(socket, data, size, deadline);
}

IoResult Receive(Socket socket, char* buffer, std::size_t capacity, std::size_t* received, Deadline deadline) noexcept {
    if (socket.tls != nullptr) return TlsReceive(socket.tls, buffer, capacity, received, deadline);
    return PlainReceive(socket, buffer, capacity, received, deadline);
}

IoResult AwaitSocket(Socket socket, bool writable, Deadline deadline) noexcept {
    return AwaitReady(static_cast<int>(socket.value), writable ? POLLOUT : POLLIN, deadline);
}

IoResult PlainSend(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept {
    const int fd = static_cast<int>(socket.value);
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const IoResult ready = AwaitReady(fd, POLLOUT, deadline);
            if (ready != IoResult::Done) return ready;
            continue;
        }
        return IoResult::Failed;
    }
    return IoResult::Done;
}

IoResult PlainReceive(Socket socket, char* buffer, std::size_t capacity, std::size_t* received,
                      Deadline deadline) noexcept {
    const int fd = static_cast<int>(socket.value);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, capacity, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return IoResult::Done;
        }
        if (got == 0) return IoResult::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Failed;
        const IoResult ready = AwaitReady(fd, POLLIN, deadline);
        if (ready != IoResult::Done) return ready;
    }
}

void Close(Socket socket) noexcept {
    if (socket.tls != nullptr) EndTls(socket.tls);
    if (socket.valid()) ::close(static_cast<int>(socket.value));
}

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::uint64_t CurrentProcess() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace varno::cluster
