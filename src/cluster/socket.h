// The few operating-system operations cluster mode needs (sockets, mostly), behind one small interface so
// that the HTTP and etcd code above it never sees an operating-system header.
// posix/ and win32/ implement it, and socket.cpp sends a https:// member's
// bytes through its TLS session; the Windows one loads its socket library
// at run time, the first time cluster mode connects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace varno::cluster {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct TlsSession;  // tls.h

// An open TCP connection; the value is the platform's own descriptor. A
// connection to a https:// member carries its TLS session, which SendAll,
// Receive and Close go through.
struct Socket {
    std::intptr_t value = -1;
    TlsSession* tls = nullptr;
    bool valid() const noexcept { return value != -1; }
};

enum class IoResult { Done, TimedOut, Closed, Failed };

// Connects to host (a name or numeric address) and port before deadline, with
// Nagle's algorithm off: every request is one small write awaiting an answer.
Socket Connect(const char* host, std::uint16_t port, Deadline deadline) noexcept;

// Writes all of data, or says why not.
IoResult SendAll(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept;

// Reads what has arrived, at least one byte, into buffer; *received is the
// count when Done.
IoResult Receive(Socket socket, char* buffer, std::size_t capacity, std::size_t* received, Deadline deadline) noexcept;

void Close(Socket socket) noexcept;

}  // namespace varno::cluster
