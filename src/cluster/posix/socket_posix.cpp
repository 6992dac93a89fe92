// Sockets over the POSIX calls: non-blocking descriptors waited on with poll,
// so every operation keeps to its deadline; and getaddrinfo and a detached
// thread for the cache of name lookups (lookup_cache.h), which cannot be
// given one.
//
// Divisions: waiting; name lookups; connecting; sending and receiving.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cluster/lookup_cache.h"
#include "cluster/socket.h"
#include "cluster/tls.h"

namespace varno::cluster {

// --- Waiting --------------------------------------------------------------

namespace {

// Rounded up: a wait cut short of its deadline would report a time-out that
// has not come, and the caller would take it for the member's silence.
int MillisecondsLeft(Deadline deadline) noexcept {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
            if (Clock::now() >= deadline) return IoResult::TimedOut;
            continue;
        }
        if (errno != EINTR) return IoResult::Failed;
    }
}

}  // namespace

// --- Name lookups ---------------------------------------------------------

namespace {

// The cache holds the list as an opaque AddressList; it is getaddrinfo's own.
AddressList* GetAddresses(const char* host, const char* service, int flags) noexcept {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, service, &hints, &found) != 0) return nullptr;
    return reinterpret_cast<AddressList*>(found);
}

void* RunLookupThread(void* task) {
    RunLookup(task);
    return nullptr;
}

}  // namespace

AddressList* NumericAddresses(const char* host, const char* service) noexcept {
    return GetAddresses(host, service, AI_NUMERICHOST);
}

AddressList* LookUpAddresses(const char* host, const char* service) noexcept { return GetAddresses(host, service, 0); }

void FreeAddresses(AddressList* addresses) noexcept { ::freeaddrinfo(reinterpret_cast<addrinfo*>(addresses)); }

// pthread_create, not std::thread, so that a process out of threads gets a
// failed lookup rather than an exception.
bool StartLookupThread(void* task) noexcept {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, RunLookupThread, task) != 0) return false;
    ::pthread_detach(thread);
    return true;
}

// --- Connecting -----------------------------------------------------------

namespace {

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
    const Addresses addresses = FindAddresses(host, port, deadline);
    Socket result;
    for (const auto* address = reinterpret_cast<const addrinfo*>(addresses.list());
         address != nullptr && !result.valid(); address = address->ai_next) {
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
    return result;
}

// --- Sending and receiving ------------------------------------------------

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

void PlainClose(Socket socket) noexcept {
    if (socket.valid()) ::close(static_cast<int>(socket.value));
}

}  // namespace varno::cluster
