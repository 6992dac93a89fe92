// Sockets over Winsock, which is loaded the first time cluster mode
// connects: a process in local mode never maps ws2_32.dll, and the library's
// static imports stay the three system DLLs every build has. The few Winsock
// declarations needed are written out here so that nothing of the SDK's
// socket headers reaches the portable code. Sockets are non-blocking and
// waited on with select, so every operation keeps to its deadline; and
// getaddrinfo and a thread for the cache of name lookups (lookup_cache.h),
// which cannot be given one.
//
// Divisions: the Winsock declarations and loading; waiting; name lookups;
// connecting; sending and receiving.
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "cluster/lookup_cache.h"
#include "cluster/socket.h"
#include "cluster/tls.h"
#include "cluster/win32/resolve.h"
#include "platform/unique_handle.h"

namespace varno::cluster {

// --- The Winsock declarations and loading ---------------------------------

namespace {

using SocketHandle = UINT_PTR;
// All bits set, which is -1 as a signed number: the value Socket::valid tests for.
constexpr SocketHandle kInvalidSocket = ~SocketHandle(0);
constexpr int kSocketError = -1;
constexpr int kStream = 1;
constexpr int kTcp = 6;
constexpr int kTcpNoDelay = 1;
constexpr int kSolSocket = 0xffff;
constexpr int kSoError = 0x1007;
// The code has its top bit set and does not fit a 32-bit long as a positive number, hence the cast
// from unsigned.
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

// The order and types of the fields must match those of the system's own structure, because the
// list getaddrinfo returns is read through this type.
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

// Winsock reads as many entries as count says, so room for one socket is enough while count stays
// at 1.
struct FdSet {
    unsigned count;
    SocketHandle sockets[1];
};

struct TimeValue {
    long seconds;
    long microseconds;
};

// Every function the sockets use, one row each: the member's name, the
// exported name, the result and the parameters.
// clang-format off
#define VARNO_WINSOCK_FUNCTIONS(X)                                                                    \
    X(startup, "WSAStartup", int, (WORD, WsaData*))                                                   \
    X(lastError, "WSAGetLastError", int, ())                                                          \
    X(getAddressInfo, "getaddrinfo", int, (const char*, const char*, const AddressInfo*, AddressInfo**)) \
    X(freeAddressInfo, "freeaddrinfo", void, (AddressInfo*))                                          \
    X(open, "socket", SocketHandle, (int, int, int))                                                  \
    X(openExtended, "WSASocketW", SocketHandle, (int, int, int, void*, unsigned, DWORD))              \
    X(ioControl, "ioctlsocket", int, (SocketHandle, long, unsigned long*))                            \
    X(ioControlExtended, "WSAIoctl", int,                                                             \
      (SocketHandle, DWORD, void*, DWORD, void*, DWORD, DWORD*, void*, void*))                        \
    X(connect, "connect", int, (SocketHandle, const void*, int))                                      \
    X(select, "select", int, (int, FdSet*, FdSet*, FdSet*, const TimeValue*))                         \
    X(getOption, "getsockopt", int, (SocketHandle, int, int, char*, int*))                            \
    X(setOption, "setsockopt", int, (SocketHandle, int, int, const char*, int))                       \
    X(send, "send", int, (SocketHandle, const char*, int, int))                                       \
    X(receive, "recv", int, (SocketHandle, char*, int, int))                                          \
    X(close, "closesocket", int, (SocketHandle))
// clang-format on

struct Winsock {
#define VARNO_MEMBER(member, symbol, result, parameters) result(WINAPI* member) parameters;
    VARNO_WINSOCK_FUNCTIONS(VARNO_MEMBER)
#undef VARNO_MEMBER
};

const Winsock* Load() noexcept {
    static Winsock api;
    HMODULE module = ::LoadLibraryW(L"ws2_32.dll");
    if (module == nullptr) return nullptr;
#define VARNO_RESOLVE(member, symbol, result, parameters) \
    if (!Resolve(module, symbol, &api.member)) return nullptr;
    VARNO_WINSOCK_FUNCTIONS(VARNO_RESOLVE)
#undef VARNO_RESOLVE
    WsaData data{};
    return api.startup(MAKEWORD(2, 2), &data) == 0 ? &api : nullptr;
}

// Loaded once and kept for the life of the process: a socket call may be
// running on another thread when the library unloads.
const Winsock* Api() noexcept {
    static const Winsock* const loaded = Load();
    return loaded;
}

// An open socket, closed on every way out unless handed on. Winsock is
// loaded whenever there is one.
void CloseSocket(SocketHandle handle) noexcept { Api()->close(handle); }
using OwnedSocket = platform::UniqueHandle<SocketHandle, CloseSocket, kInvalidSocket>;

// --- Waiting --------------------------------------------------------------

enum class Wait { Readable, Writable };

// Waits with select until the socket is ready, has failed, or the deadline passes. The time left
// is measured again on each round, so an interrupted wait goes on with what remains instead of
// starting over.
IoResult AwaitReady(const Winsock& api, SocketHandle handle, Wait wait, Deadline deadline) noexcept {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        // A deadline already past becomes a wait of 0, which still polls once and finds a socket
        // that is ready now. The upper bound keeps the seconds within a long: with 90 seconds left
        // the first round waits 60, the next about 30.
        const long long bounded = left <= 0 ? 0 : (left > 60000000 ? 60000000 : left);
        const TimeValue timeout{static_cast<long>(bounded / 1000000), static_cast<long>(bounded % 1000000)};
        // Both sets are built anew on each round, because select overwrites them with its answer.
        FdSet ready{1, {handle}};
        // Winsock reports a refused non-blocking connect in this third set, not among the writable
        // sockets. Without it a refusal would look like a timeout.
        FdSet failed{1, {handle}};
        const int count = wait == Wait::Readable ? api.select(0, &ready, nullptr, &failed, &timeout)
                                                 : api.select(0, nullptr, &ready, &failed, &timeout);
        // The count covers both sets, so a socket found in the failed set alone leaves ready.count
        // at 0.
        if (count > 0) return ready.count > 0 ? IoResult::Done : IoResult::Failed;
        if (count == 0) {
            // A count of 0 says that this round's wait ran out, which after the 60-second bound
            // need not be the deadline.
            if (bounded == 0 || Clock::now() >= deadline) return IoResult::TimedOut;
            continue;
        }
        if (api.lastError() != kInterrupted) return IoResult::Failed;
    }
}

}  // namespace

// --- Name lookups ---------------------------------------------------------

namespace {

// The cache holds the list as an opaque AddressList; it is getaddrinfo's own.
AddressList* GetAddresses(const char* host, const char* service, int flags) noexcept {
    const Winsock* api = Api();
    if (api == nullptr) return nullptr;
    AddressInfo hints{};
    // With kNumericHost the host is parsed as an address and no name service is asked, so the call
    // does not wait on the network. With 0 it may, for as long as the resolver takes.
    hints.flags = flags;
    // Without a socket type getaddrinfo may list one address several times, once per type.
    hints.socketType = kStream;
    AddressInfo* found = nullptr;
    if (api->getAddressInfo(host, service, &hints, &found) != 0) return nullptr;
    // The list remains Winsock's allocation and has to go back through FreeAddresses.
    return reinterpret_cast<AddressList*>(found);
}

// Gives RunLookup the signature and calling convention CreateThread needs; the exit code carries
// nothing.
DWORD WINAPI RunLookupThread(void* task) {
    RunLookup(task);
    return 0;
}

}  // namespace

AddressList* NumericAddresses(const char* host, const char* service) noexcept {
    return GetAddresses(host, service, kNumericHost);
}

AddressList* LookUpAddresses(const char* host, const char* service) noexcept { return GetAddresses(host, service, 0); }

// Only a list that Winsock made is ever freed, so Winsock is loaded.
void FreeAddresses(AddressList* addresses) noexcept {
    Api()->freeAddressInfo(reinterpret_cast<AddressInfo*>(addresses));
}

// The thread runs this library's code, so the library stays mapped from then
// on: unloaded under a lookup that never ends, the process would crash.
bool StartLookupThread(void* task) noexcept {
    // Runs once per process, and its answer stays: if pinning fails, no lookup thread is started
    // later either. With the from-address flag the name argument is read as an address inside the
    // module, here that of the thread function.
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                    reinterpret_cast<LPCWSTR>(&RunLookupThread), &self) != 0;
    }();
    HANDLE thread = pinned ? ::CreateThread(nullptr, 0, RunLookupThread, task, 0, nullptr) : nullptr;
    // On false no thread has taken the task. Closing the handle below gives up this reference to
    // the thread, which runs on.
    if (thread == nullptr) return false;
    ::CloseHandle(thread);
    return true;
}

// --- Connecting -----------------------------------------------------------

namespace {

constexpr DWORD kOverlapped = 0x01;       // WSA_FLAG_OVERLAPPED, as socket() makes them
constexpr DWORD kNoHandleInherit = 0x80;  // WSA_FLAG_NO_HANDLE_INHERIT, Windows 7 SP1 and later

// A socket no process the library's process starts inherits: a command
// that a client runs, and whatever it leaves running, must not hold the
// connections to the cluster. Systems before the flag refuse it; there the
// handle is made non-inheritable after.
SocketHandle OpenSocket(const Winsock& api, const AddressInfo& address) noexcept {
    SocketHandle handle = api.openExtended(address.family, address.socketType, address.protocol, nullptr, 0,
                                           kOverlapped | kNoHandleInherit);
    if (handle != kInvalidSocket) return handle;
    OwnedSocket opened(api.open(address.family, address.socketType, address.protocol));
    if (!opened || !::SetHandleInformation(reinterpret_cast<HANDLE>(opened.get()), HANDLE_FLAG_INHERIT, 0)) {
        return kInvalidSocket;
    }
    return opened.release();
}

constexpr int kInet = 2;                   // AF_INET
constexpr int kInet6 = 23;                 // AF_INET6
constexpr DWORD kInitialRto = 0x98000011;  // SIO_TCP_INITIAL_RTO, Windows 8 and later

// 127.0.0.0/8 or ::1, read from the sockaddr_in or sockaddr_in6 bytes.
bool IsLoopback(const AddressInfo& address) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(address.address);
    if (address.family == kInet && address.addressLength >= 8) return bytes[4] == 127;
    if (address.family == kInet6 && address.addressLength >= 24) {
        for (int i = 8; i < 23; ++i) {
            if (bytes[i] != 0) return false;
        }
        return bytes[23] == 1;
    }
    return false;
}

// Windows answers a reset to its SYN by sending the SYN again, twice, so a
// member that is down costs about two seconds even on loopback. There a
// lost SYN is no reason to try again: none is retransmitted, and a refused
// connection fails at once. Elsewhere the system's retransmissions stay,
// bounded by the deadline.
void FailFastOnLoopback(const Winsock& api, SocketHandle handle, const AddressInfo& address) noexcept {
    if (!IsLoopback(address)) return;
    struct {
        USHORT rtt;
        UCHAR maxSynRetransmissions;
    } parameters{static_cast<USHORT>(-1), static_cast<UCHAR>(-2)};  // the system's RTT, no SYN retransmission
    DWORD returned = 0;
    // Refused before Windows 8: the connect goes on as it would have.
    api.ioControlExtended(handle, kInitialRto, &parameters, 3, nullptr, 0, &returned, nullptr, nullptr);
}

bool Connected(const Winsock& api, SocketHandle handle) noexcept {
    int error = 0;
    int size = sizeof error;
    return api.getOption(handle, kSolSocket, kSoError, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
}

// Up to this many of a name's addresses are tried at once.
constexpr unsigned kMaxAttempts = 8;

struct Attempts {
    unsigned count;
    SocketHandle sockets[kMaxAttempts];
};
static_assert(offsetof(Attempts, sockets) == offsetof(FdSet, sockets));

}  // namespace

// Every address (both families) at once: the first connection made wins,
// so that an address that is down or silent costs nothing while another
// answers.
Socket Connect(const char* host, std::uint16_t port, Deadline deadline) noexcept {
    const Winsock* api = Api();
    if (api == nullptr) return {};
    const Addresses addresses = FindAddresses(host, port, deadline);
    Attempts pending{0, {}};
    SocketHandle winner = kInvalidSocket;
    for (const auto* address = reinterpret_cast<const AddressInfo*>(addresses.list());
         address != nullptr && pending.count < kMaxAttempts && winner == kInvalidSocket; address = address->next) {
        OwnedSocket handle(OpenSocket(*api, *address));
        unsigned long nonBlocking = 1;
        if (!handle || api->ioControl(handle.get(), kFionbio, &nonBlocking) != 0) continue;
        FailFastOnLoopback(*api, handle.get(), *address);
        if (api->connect(handle.get(), address->address, static_cast<int>(address->addressLength)) == 0) {
            winner = handle.release();
        } else if (api->lastError() == kWouldBlock) {
            pending.sockets[pending.count++] = handle.release();
        }
    }
    while (winner == kInvalidSocket && pending.count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const long long bounded = left > 60000000 ? 60000000 : left;
        const TimeValue timeout{static_cast<long>(bounded / 1000000), static_cast<long>(bounded % 1000000)};
        Attempts writable = pending;
        Attempts failed = pending;
        const int count =
            api->select(0, nullptr, reinterpret_cast<FdSet*>(&writable), reinterpret_cast<FdSet*>(&failed), &timeout);
        if (count < 0 && api->lastError() != kInterrupted) break;
        if (count <= 0) continue;
        // Windows reports a refused connect as an exception, Wine as
        // writable with the error pending: both are read from SO_ERROR.
        Attempts still{0, {}};
        for (unsigned i = 0; i < pending.count; ++i) {
            const SocketHandle handle = pending.sockets[i];
            bool ready = false;
            for (unsigned j = 0; j < writable.count; ++j) ready = ready || writable.sockets[j] == handle;
            for (unsigned j = 0; j < failed.count; ++j) ready = ready || failed.sockets[j] == handle;
            if (!ready) {
                still.sockets[still.count++] = handle;
            } else if (winner == kInvalidSocket && Connected(*api, handle)) {
                winner = handle;
            } else {
                api->close(handle);
            }
        }
        pending = still;
    }
    for (unsigned i = 0; i < pending.count; ++i) {
        if (pending.sockets[i] != winner) api->close(pending.sockets[i]);
    }
    OwnedSocket won(winner);
    const int on = 1;
    if (!won || api->setOption(won.get(), kTcp, kTcpNoDelay, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return {};
    }
    Socket result;
    result.value = static_cast<std::intptr_t>(won.release());
    return result;
}

// --- Sending and receiving ------------------------------------------------

IoResult AwaitSocket(Socket socket, bool writable, Deadline deadline) noexcept {
    const Winsock* api = Api();
    if (api == nullptr) return IoResult::Failed;
    return AwaitReady(*api, static_cast<SocketHandle>(socket.value), writable ? Wait::Writable : Wait::Readable,
                      deadline);
}

// Sends first and waits when the socket's buffer is full. A size of 0 is Done without a send.
IoResult PlainSend(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept {
    const Winsock* api = Api();
    if (api == nullptr) return IoResult::Failed;
    const auto handle = static_cast<SocketHandle>(socket.value);
    while (size > 0) {
        // Winsock takes the length as an int, and the bound keeps the cast in range. If each send
        // is taken whole, 150000 bytes go as 65536, 65536 and 18928.
        const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        const int sent = api->send(handle, data, chunk, 0);
        if (sent > 0) {
            // send may take less than it was offered, so the loop goes on from what was taken.
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == kSocketError && api->lastError() == kWouldBlock) {
            const IoResult ready = AwaitReady(*api, handle, Wait::Writable, deadline);
            // Part of the data may have gone out by now, and the caller is not told how much, so
            // it cannot resume the write on this connection.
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
    // The capacity must be at least 1, because a result of 0 is read below as the peer's close.
    const int chunk = capacity > 65536 ? 65536 : static_cast<int>(capacity);
    for (;;) {
        const int got = api->receive(handle, buffer, chunk, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return IoResult::Done;
        }
        // The peer has ended its side; *received is left untouched.
        if (got == 0) return IoResult::Closed;
        if (api->lastError() != kWouldBlock) return IoResult::Failed;
        const IoResult ready = AwaitReady(*api, handle, Wait::Readable, deadline);
        if (ready != IoResult::Done) return ready;
    }
}

void PlainClose(Socket socket) noexcept {
    const Winsock* api = Api();
    if (socket.valid() && api != nullptr) api->close(static_cast<SocketHandle>(socket.value));
}

}  // namespace varno::cluster
