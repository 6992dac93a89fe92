// Sockets over the POSIX calls: non-blocking descriptors waited on with poll,
// so every operation keeps to its deadline; and name lookups, which cannot
// be given one, run on threads of their own with their answers kept.
//
// Divisions: waiting; name lookups and their cache; connecting; sending and
// receiving.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "cluster/socket.h"
#include "cluster/tls.h"

namespace varno::cluster {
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

bool ConnectTo(int fd, const addrinfo& address, Deadline deadline) noexcept {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (AwaitReady(fd, POLLOUT, deadline) != IoResult::Done) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// One lookup of a host and port: done once its thread has the answer.
struct Lookup {
    ~Lookup() {
        if (found != nullptr) ::freeaddrinfo(found);
    }
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    addrinfo* found = nullptr;  // null when the lookup failed
    Clock::time_point when{};
};

// An answer is used for this long, then looked up again in the background
// while the old one still serves; a failure is tried again sooner.
constexpr auto kAnswerLife = std::chrono::seconds(60);
constexpr auto kFailureLife = std::chrono::seconds(5);

// The lookups of one process. A child made by fork gets a cache of its own:
// the parent's mutex may have been held by a thread the child does not have.
struct LookupCache {
    pid_t owner = ::getpid();
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> lookups;
};

LookupCache* Cache() {
    static std::atomic<LookupCache*> current{nullptr};
    LookupCache* cache = current.load(std::memory_order_acquire);
    while (cache == nullptr || cache->owner != ::getpid()) {
        // The parent's cache is left as it is (its threads are not ours).
        LookupCache* fresh = new (std::nothrow) LookupCache;
        if (fresh == nullptr) return nullptr;
        if (current.compare_exchange_strong(cache, fresh, std::memory_order_acq_rel)) return fresh;
        delete fresh;
    }
    return cache;
}

struct LookupTask {
    std::shared_ptr<Lookup> lookup;
    std::string host;
    std::string service;
};

void Answer(Lookup& lookup, addrinfo* found) {
    std::lock_guard<std::mutex> guard(lookup.mutex);
    lookup.found = found;
    lookup.done = true;
    lookup.when = Clock::now();
    lookup.answered.notify_all();
}

void* RunLookup(void* argument) {
    std::unique_ptr<LookupTask> task(static_cast<LookupTask*>(argument));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(task->host.c_str(), task->service.c_str(), &hints, &found) != 0) found = nullptr;
    Answer(*task->lookup, found);
    return nullptr;
}

// Starts a lookup on a detached thread of its own, which may outlive every
// caller: a resolver that never answers holds that thread, never a call.
// pthread_create, not std::thread, so that a process out of threads gets a
// failed lookup rather than an exception.
std::shared_ptr<Lookup> StartLookup(const std::string& host, const std::string& service) {
    auto lookup = std::make_shared<Lookup>();
    auto* task = new (std::nothrow) LookupTask{lookup, host, service};
    pthread_t thread;
    if (task == nullptr || ::pthread_create(&thread, nullptr, RunLookup, task) != 0) {
        delete task;
        Answer(*lookup, nullptr);
    } else {
        ::pthread_detach(thread);
    }
    return lookup;
}

bool Fresh(Lookup& lookup) {
    std::lock_guard<std::mutex> guard(lookup.mutex);
    if (!lookup.done) return true;  // underway: never a second one beside it
    const auto life = lookup.found != nullptr ? kAnswerLife : kFailureLife;
    return Clock::now() - lookup.when < life;
}

// The lookup of host and service to use: the cached one, and a new one
// started when it has aged. Null when none is to be had.
std::shared_ptr<Lookup> FindLookup(const std::string& host, const std::string& service) {
    LookupCache* cache = Cache();
    if (cache == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(cache->mutex);
    std::shared_ptr<Lookup>& cached = cache->lookups[host + "\n" + service];
    if (cached == nullptr) {
        cached = StartLookup(host, service);
        return cached;
    }
    if (Fresh(*cached)) return cached;
    std::shared_ptr<Lookup> previous = cached;
    cached = StartLookup(host, service);
    // An aged answer still serves while its successor is looked up; an aged
    // failure does not.
    std::lock_guard<std::mutex> lookupGuard(previous->mutex);
    return previous->found != nullptr ? previous : cached;
}

}  // namespace

Socket Connect(const char* host, std::uint16_t port, Deadline deadline) noexcept {
    char service[8];
    int length = 0;
    char digits[8];
    for (unsigned value = port; value != 0 || length == 0; value /= 10) digits[length++] = char('0' + value % 10);
    for (int i = 0; i < length; ++i) service[i] = digits[length - 1 - i];
    service[length] = 0;

    // A numeric address needs no resolver and is used as it stands.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    std::shared_ptr<Lookup> lookup;
    const addrinfo* found = nullptr;
    if (::getaddrinfo(host, service, &hints, &numeric) == 0) {
        found = numeric;
    } else {
        lookup = FindLookup(host, service);
        if (lookup == nullptr) return {};
        std::unique_lock<std::mutex> guard(lookup->mutex);
        // Past the deadline, the lookup goes on without this call, and its
        // answer is there for the next.
        if (!lookup->answered.wait_until(guard, deadline, [&] { return lookup->done; })) return {};
        found = lookup->found;
    }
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
    if (numeric != nullptr) ::freeaddrinfo(numeric);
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

}  // namespace varno::cluster
