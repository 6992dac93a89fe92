// The addresses of a member named by host name, looked up so that no call
// waits on a resolver past its deadline: a lookup, which cannot be given a
// deadline of its own, runs on a thread of its own, and its answer is kept
// for the calls after it. One cache for both socket layers; each platform
// gives only its address lists, its lookup and its threads.
//
// Divisions: what each platform gives (posix/socket_posix.cpp,
// win32/socket_win32.cpp); the addresses a connection is made to.
#pragma once

#include <cstdint>
#include <memory>

#include "cluster/socket.h"

namespace varno::cluster {

// The platform's own list of addresses (addrinfo on both), never looked
// inside of here.
struct AddressList;

// --- What each platform gives ---------------------------------------------

// host's addresses when host is a numeric address, with no resolver asked;
// null for a name.
AddressList* NumericAddresses(const char* host, const char* service) noexcept;

// host's addresses from the resolver, however long it takes; null when the
// lookup fails.
AddressList* LookUpAddresses(const char* host, const char* service) noexcept;

void FreeAddresses(AddressList* addresses) noexcept;

// Runs RunLookup(task) on a thread that nobody waits for; false when no
// thread is to be had.
bool StartLookupThread(void* task) noexcept;

// A lookup thread's whole work; the cache's own, called by the thread the
// platform started.
void RunLookup(void* task) noexcept;

// --- The addresses a connection is made to --------------------------------

struct Lookup;  // lookup_cache.cpp

// The addresses one Connect tries, kept alive for as long as it tries them.
class Addresses {
public:
    Addresses() = default;
    Addresses(AddressList* numeric, std::shared_ptr<Lookup> lookup) noexcept;
    ~Addresses();
    Addresses(const Addresses&) = delete;
    Addresses& operator=(const Addresses&) = delete;

    // Null when none are to be had by the deadline.
    const AddressList* list() const noexcept;

private:
    AddressList* numeric_ = nullptr;
    std::shared_ptr<Lookup> lookup_;
};

// host's addresses for port: a numeric address as it stands, else the
// cache's answer, waited for until deadline at most. An answer that comes
// later is kept for the next call.
Addresses FindAddresses(const char* host, std::uint16_t port, Deadline deadline) noexcept;

}  // namespace varno::cluster
