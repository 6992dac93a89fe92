// The cache of name lookups, over each platform's lookup and threads (see
// lookup_cache.h).
//
// Divisions: one lookup and its thread; the cache of one process; finding
// a connection's addresses.
#include "cluster/lookup_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "cluster/process.h"

namespace varno::cluster {

// --- One lookup and its thread --------------------------------------------

// One lookup of a host and service: done once its thread has the answer.
struct Lookup {
    ~Lookup() {
        if (found != nullptr) FreeAddresses(found);
    }
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    AddressList* found = nullptr;  // null when the lookup failed
    Clock::time_point when{};
};

namespace {

// An answer is used for this long, then looked up again in the background
// while the old one still serves; a failure is tried again sooner.
constexpr auto kAnswerLife = std::chrono::seconds(60);
constexpr auto kFailureLife = std::chrono::seconds(5);

struct LookupTask {
    std::shared_ptr<Lookup> lookup;
    std::string host;
    std::string service;
};

void Answer(Lookup& lookup, AddressList* found) {
    std::lock_guard<std::mutex> guard(lookup.mutex);
    lookup.found = found;
    lookup.done = true;
    lookup.when = Clock::now();
    lookup.answered.notify_all();
}

// Starts a lookup on a thread of its own, which may outlive every caller: a
// resolver that never answers holds that thread, never a call.
std::shared_ptr<Lookup> StartLookup(const std::string& host, const std::string& service) {
    auto lookup = std::make_shared<Lookup>();
    auto* task = new (std::nothrow) LookupTask{lookup, host, service};
    // With no thread to be had the lookup fails, and is tried again as a
    // failure is.
    if (task == nullptr || !StartLookupThread(task)) {
        delete task;
        Answer(*lookup, nullptr);
    }
    return lookup;
}

bool Fresh(Lookup& lookup) {
    std::lock_guard<std::mutex> guard(lookup.mutex);
    if (!lookup.done) return true;  // underway: never a second one beside it
    const auto life = lookup.found != nullptr ? kAnswerLife : kFailureLife;
    return Clock::now() - lookup.when < life;
}

// --- The cache of one process ---------------------------------------------

// A child made by fork gets a cache of its own: the parent's mutex may have
// been held by a thread the child does not have.
struct LookupCache {
    std::uint64_t owner = CurrentProcess();
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> lookups;
};

// Never destroyed: a lookup thread may still answer into it at exit.
LookupCache* Cache() {
    static std::atomic<LookupCache*> current{nullptr};
    LookupCache* cache = current.load(std::memory_order_acquire);
    while (cache == nullptr || cache->owner != CurrentProcess()) {
        // The parent's cache is left as it is (its threads are not ours).
        LookupCache* fresh = new (std::nothrow) LookupCache;
        if (fresh == nullptr) return nullptr;
        if (current.compare_exchange_strong(cache, fresh, std::memory_order_acq_rel)) return fresh;
        delete fresh;
    }
    return cache;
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

// --- Finding a connection's addresses -------------------------------------

struct Service {
    char digits[8];
};

Service ServiceOf(std::uint16_t port) {
    char reversed[8];
    int length = 0;
    for (unsigned value = port; value != 0 || length == 0; value /= 10) reversed[length++] = char('0' + value % 10);
    Service service{};
    for (int i = 0; i < length; ++i) service.digits[i] = reversed[length - 1 - i];
    return service;
}

}  // namespace

void RunLookup(void* argument) noexcept {
    std::unique_ptr<LookupTask> task(static_cast<LookupTask*>(argument));
    Answer(*task->lookup, LookUpAddresses(task->host.c_str(), task->service.c_str()));
}

Addresses::Addresses(AddressList* numeric, std::shared_ptr<Lookup> lookup) noexcept
    : numeric_(numeric), lookup_(std::move(lookup)) {}

Addresses::~Addresses() {
    if (numeric_ != nullptr) FreeAddresses(numeric_);
}

// A lookup's answer never changes once it is done, so it is read without
// its mutex; the lookup is only handed out done.
const AddressList* Addresses::list() const noexcept {
    if (numeric_ != nullptr) return numeric_;
    return lookup_ != nullptr ? lookup_->found : nullptr;
}

Addresses FindAddresses(const char* host, std::uint16_t port, Deadline deadline) noexcept {
    const Service service = ServiceOf(port);
    // A numeric address needs no resolver and is used as it stands.
    if (AddressList* numeric = NumericAddresses(host, service.digits); numeric != nullptr) return {numeric, nullptr};
    std::shared_ptr<Lookup> lookup = FindLookup(host, service.digits);
    if (lookup == nullptr) return {};
    std::unique_lock<std::mutex> guard(lookup->mutex);
    // Past the deadline, the lookup goes on without this call, and its
    // answer is there for the next.
    if (!lookup->answered.wait_until(guard, deadline, [&] { return lookup->done; })) return {};
    return {nullptr, std::move(lookup)};
}

}  // namespace varno::cluster
