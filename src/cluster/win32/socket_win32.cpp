// Sockets over Winsock, which is loaded the first time cluster mode
// connects: a process in local mode never maps ws2_32.dll, and the library's
// static imports stay the three system DLLs every build has. The few Winsock
// declarations needed are written out here so that nothing of the SDK's
// socket headers reaches the portable code. Sockets are non-blocking and
// waited on with select, so every operation keeps to its deadline; name
// lookups, which cannot be given one, run on threads of their own with their
// answers kept.
//
// Divisions: the Winsock declarations and loading; waiting; name lookups and
// their cache; connecting; sending and receiving.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "cluster/socket.h"
#include "cluster/tls.h"
#include "cluster/win32/resolve.h"

namespace varno::cluster {
namespace {

using SocketHandle = UINT_PTR;
constexpr SocketHandle kInvalidSocket = ~SocketHandle(0);
constexpr int kSocketError = -1;
constexpr int kStream = 1;
constexpr int kTcp = 6;
constexpr int kTcpNoDelay = 1;
constexpr int kSolSocket = 0xffff;
constexpr int kSoError = 0x1007;
constexpr long kFionbio = static_cast<long>(0x8004667EUL);
constexpr int kWouldBlock = 10035;
constexpr int kInterrupted = 10004;
constexpr int kNumericHost = 0x04;  // AI_NUMERICHOST

struct WsaData {
    WORD version;
    WORD highVersion;
    char description[257];
    char systemStatus[129];
    unsigned short maxSockets;
    unsigned short maxUdpDg;
    char* vendorInfo;
};

struct AddressInfo {
    int flags;
    int family;
    int socketType;
    int protocol;
    std::size_t addressLength;
    char* canonicalName;
    void* address;
    AddressInfo* next;
};

struct FdSet {
    unsigned count;
    SocketHandle sockets[1];
};

struct TimeValue {
    long seconds;
    long microseconds;
};

struct Winsock {
    int(WINAPI* startup)(WORD, WsaData*);
    int(WINAPI* lastError)();
    int(WINAPI* getAddressInfo)(const char*, const char*, const AddressInfo*, AddressInfo**);
    void(WINAPI* freeAddressInfo)(AddressInfo*);
    SocketHandle(WINAPI* open)(int, int, int);
    int(WINAPI* ioControl)(SocketHandle, long, unsigned long*);
    int(WINAPI* connect)(SocketHandle, const void*, int);
    int(WINAPI* select)(int, FdSet*, FdSet*, FdSet*, const TimeValue*);
    int(WINAPI* getOption)(SocketHandle, int, int, char*, int*);
    int(WINAPI* setOption)(SocketHandle, int, int, const char*, int);
    int(WINAPI* send)(SocketHandle, const char*, int, int);
    int(WINAPI* receive)(SocketHandle, char*, int, int);
    int(WINAPI* close)(SocketHandle);
};

// Loaded once and kept for the life of the process: a socket call may be
// running on another thread when the library unloads.
const Winsock* Api() noexcept {
    static constinit std::atomic<int> state{0};  // 0 untried, 1 loaded, 2 unavailable
    static constinit SRWLOCK loading = SRWLOCK_INIT;
    static Winsock api;
    if (const int known = state.load(std::memory_order_acquire); known != 0) return known == 1 ? &api : nullptr;
    ::AcquireSRWLockExclusive(&loading);
    if (const int known = state.load(std::memory_order_acquire); known != 0) {
        ::ReleaseSRWLockExclusive(&loading);
        return known == 1 ? &api : nullptr;
    }
    HMODULE module = ::LoadLibraryW(L"ws2_32.dll");
    bool ok = module != nullptr && Resolve(module, "WSAStartup", &api.startup) &&
              Resolve(module, "WSAGetLastError", &api.lastError) &&
              Resolve(module, "getaddrinfo", &api.getAddressInfo) &&
              Resolve(module, "freeaddrinfo", &api.freeAddressInfo) && Resolve(module, "socket", &api.open) &&
              Resolve(module, "ioctlsocket", &api.ioControl) && Resolve(module, "connect", &api.connect) &&
              Resolve(module, "select", &api.select) && Resolve(module, "getsockopt", &api.getOption) &&
              Resolve(module, "setsockopt", &api.setOption) && Resolve(module, "send", &api.send) &&
              Resolve(module, "recv", &api.receive) && Resolve(module, "closesocket", &api.close);
    WsaData data{};
    ok = ok && api.startup(MAKEWORD(2, 2), &data) == 0;
    state.store(ok ? 1 : 2, std::memory_order_release);
    ::ReleaseSRWLockExclusive(&loading);
    return ok ? &api : nullptr;
}

enum class Wait { Readable, Writable };

IoResult AwaitReady(const Winsock& api, SocketHandle handle, Wait wait, Deadline deadline) noexcept {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        const long long bounded = left <= 0 ? 0 : (left > 60000000 ? 60000000 : left);
        const TimeValue timeout{static_cast<long>(bounded / 1000000), static_cast<long>(bounded % 1000000)};
        FdSet ready{1, {handle}};
        FdSet failed{1, {handle}};
        const int count = wait == Wait::Readable ? api.select(0, &ready, nullptr, &failed, &timeout)
                                                 : api.select(0, nullptr, &ready, &failed, &timeout);
        if (count > 0) return ready.count > 0 ? IoResult::Done : IoResult::Failed;
        if (count == 0) {
            if (bounded == 0 || Clock::now() >= deadline) return IoResult::TimedOut;
            continue;
        }
        if (api.lastError() != kInterrupted) return IoResult::Failed;
    }
}

bool ConnectTo(const Winsock& api, SocketHandle handle, const AddressInfo& address, Deadline deadline) noexcept {
    if (api.connect(handle, address.address, static_cast<int>(address.addressLength)) == 0) return true;
    if (api.lastError() != kWouldBlock) return false;
    if (AwaitReady(api, handle, Wait::Writable, deadline) != IoResult::Done) return false;
    int error = 0;
    int size = sizeof error;
    return api.getOption(handle, kSolSocket, kSoError, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
}

// One lookup of a host and port: done once its thread has the answer.
struct Lookup {
    ~Lookup() {
        if (found != nullptr) Api()->freeAddressInfo(found);
    }
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    AddressInfo* found = nullptr;  // null when the lookup failed
    Clock::time_point when{};
};

// An answer is used for this long, then looked up again in the background
// while the old one still serves; a failure is tried again sooner.
constexpr auto kAnswerLife = std::chrono::seconds(60);
constexpr auto kFailureLife = std::chrono::seconds(5);

struct LookupCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> lookups;
};

// Never destroyed: a lookup thread may still answer into it at exit.
LookupCache& Cache() {
    static LookupCache* cache = new LookupCache;
    return *cache;
}

struct LookupTask {
    std::shared_ptr<Lookup> lookup;
    std::string host;
    std::string service;
};

void Answer(Lookup& lookup, AddressInfo* found) {
    std::lock_guard<std::mutex> guard(lookup.mutex);
    lookup.found = found;
    lookup.done = true;
    lookup.when = Clock::now();
    lookup.answered.notify_all();
}

DWORD WINAPI RunLookup(void* argument) {
    std::unique_ptr<LookupTask> task(static_cast<LookupTask*>(argument));
    AddressInfo hints{};
    hints.socketType = kStream;
    AddressInfo* found = nullptr;
    if (Api()->getAddressInfo(task->host.c_str(), task->service.c_str(), &hints, &found) != 0) found = nullptr;
    Answer(*task->lookup, found);
    return 0;
}

// Starts a lookup on a thread of its own, which may outlive every caller: a
// resolver that never answers holds that thread, never a call. The thread
// runs this library's code, so the library stays mapped from then on.
std::shared_ptr<Lookup> StartLookup(const std::string& host, const std::string& service) {
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                    reinterpret_cast<LPCWSTR>(&RunLookup), &self) != 0;
    }();
    auto lookup = std::make_shared<Lookup>();
    auto* task = new (std::nothrow) LookupTask{lookup, host, service};
    HANDLE thread = pinned && task != nullptr ? ::CreateThread(nullptr, 0, RunLookup, task, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        delete task;
        Answer(*lookup, nullptr);
    } else {
        ::CloseHandle(thread);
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
// started when it has aged.
std::shared_ptr<Lookup> FindLookup(const std::string& host, const std::string& service) {
    LookupCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    std::shared_ptr<Lookup>& cached = cache.lookups[host + "\n" + service];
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
    const Winsock* api = Api();
    if (api == nullptr) return {};
    char service[8];
    char digits[8];
    int length = 0;
    for (unsigned value = port; value != 0 || length == 0; value /= 10) digits[length++] = char('0' + value % 10);
    for (int i = 0; i < length; ++i) service[i] = digits[length - 1 - i];
    service[length] = 0;

    // A numeric address needs no resolver and is used as it stands.
    AddressInfo hints{};
    hints.flags = kNumericHost;
    hints.socketType = kStream;
    AddressInfo* numeric = nullptr;
    std::shared_ptr<Lookup> lookup;
    const AddressInfo* found = nullptr;
    if (api->getAddressInfo(host, service, &hints, &numeric) == 0) {
        found = numeric;
    } else {
        lookup = FindLookup(host, service);
        std::unique_lock<std::mutex> guard(lookup->mutex);
        // Past the deadline, the lookup goes on without this call, and its
        // answer is there for the next.
        if (!lookup->answered.wait_until(guard, deadline, [&] { return lookup->done; })) return {};
        found = lookup->found;
    }
    Socket result;
    for (const AddressInfo* address = found; address != nullptr && !result.valid(); address = address->next) {
        const SocketHandle handle = api->open(address->family, address->socketType, address->protocol);
        if (handle == kInvalidSocket) continue;
        unsigned long nonBlocking = 1;
        const int on = 1;
        if (api->ioControl(handle, kFionbio, &nonBlocking) == 0 && ConnectTo(*api, handle, *address, deadline) &&
            api->setOption(handle, kTcp, kTcpNoDelay, reinterpret_cast<const char*>(&on), sizeof on) == 0) {
            result.value = static_cast<std::intptr_t>(handle);
        } else {
            api->close(handle);
        }
    }
    if (numeric != nullptr) api->freeAddressInfo(numeric);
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
    const Winsock* api = Api();
    if (api == nullptr) return IoResult::Failed;
    return AwaitReady(*api, static_cast<SocketHandle>(socket.value), writable ? Wait::Writable : Wait::Readable,
                      deadline);
}

IoResult PlainSend(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept {
    const Winsock* api = Api();
    if (api == nullptr) return IoResult::Failed;
    const auto handle = static_cast<SocketHandle>(socket.value);
    while (size > 0) {
        const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        const int sent = api->send(handle, data, chunk, 0);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == kSocketError && api->lastError() == kWouldBlock) {
            const IoResult ready = AwaitReady(*api, handle, Wait::Writable, deadline);
            if (ready != IoResult::Done) return ready;
            continue;
        }
        return IoResult::Failed;
    }
    return IoResult::Done;
}

IoResult PlainReceive(Socket socket, char* buffer, std::size_t capacity, std::size_t* received,
                      Deadline deadline) noexcept {
    const Winsock* api = Api();
    if (api == nullptr) return IoResult::Failed;
    const auto handle = static_cast<SocketHandle>(socket.value);
    const int chunk = capacity > 65536 ? 65536 : static_cast<int>(capacity);
    for (;;) {
        const int got = api->receive(handle, buffer, chunk, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return IoResult::Done;
        }
        if (got == 0) return IoResult::Closed;
        if (api->lastError() != kWouldBlock) return IoResult::Failed;
        const IoResult ready = AwaitReady(*api, handle, Wait::Readable, deadline);
        if (ready != IoResult::Done) return ready;
    }
}

void Close(Socket socket) noexcept {
    if (socket.tls != nullptr) EndTls(socket.tls);
    const Winsock* api = Api();
    if (socket.valid() && api != nullptr) api->close(static_cast<SocketHandle>(socket.value));
}

}  // namespace varno::cluster
