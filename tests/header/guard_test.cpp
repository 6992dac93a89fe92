// varno::lock_guard (varno.hpp) against the library: it holds the lock for
// its life, a contender on another thread is told the holder, a move hands
// the lock over without giving it up, a move assignment gives up the lock
// it held, try_lock_for waits for the holder to leave or for its time to
// run out, check() and fence() speak of the guard's own hold. Built as C++11 and C++20 and run: exit 0 when every check
// holds, else the number that failed, each said on standard error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "varno.hpp"

namespace {

int failures = 0;

void Expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "guard_test: %s\n", what);
        ++failures;
    }
}

// What a try_lock_for(0) on another thread finds: the guard, given up
// again at the thread's end. A try of no wait is refused at once while
// another process of the namespace is inside its guard (the tests share
// one namespace), so a refusal is tried again, for a while.
struct Seen {
    std::uint32_t result;
    varno::text holder;
};

Seen FromAnotherThread(const VarnoChar* name) {
    Seen seen{0, {}};
    std::thread other([&] {
        for (int attempt = 0; attempt < 200; ++attempt) {
            varno::lock_guard guard =
                varno::lock_guard::try_lock_for(name, VARNO_TEXT("other"), std::chrono::milliseconds(0));
            seen.result = guard.result();
            seen.holder = guard.holder();
            if (seen.result != VARNO_ERROR_CREATE_FAILED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    other.join();
    return seen;
}

// A thread holding name until release() is called, then giving it up.
class Holder {
public:
    explicit Holder(const VarnoChar* name) : thread_([this, name] { Run(name); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return taken_; });
    }
    ~Holder() {
        Release();
        thread_.join();
        if (releaser_.joinable()) releaser_.join();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        changed_.notify_all();
    }
    void ReleaseAfter(std::chrono::milliseconds pause) {
        releaser_ = std::thread([this, pause] {
            std::this_thread::sleep_for(pause);
            Release();
        });
    }

private:
    void Run(const VarnoChar* name) {
        varno::lock_guard guard(name, VARNO_TEXT("the holder"));
        std::unique_lock<std::mutex> lock(mutex_);
        taken_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return release_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool taken_ = false;
    bool release_ = false;
    std::thread thread_;
    std::thread releaser_;
};

// A lock name of this build's own (C++11 and C++20 run side by side).
varno::text NameOf(const VarnoChar* base) {
    varno::text name = base;
    name += VarnoChar('-');
    for (const char digit : std::to_string(__cplusplus)) name += static_cast<VarnoChar>(digit);
    return name;
}

double SecondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const varno::text name_a = NameOf(VARNO_TEXT("guard-test-a"));
    const varno::text name_b = NameOf(VARNO_TEXT("guard-test-b"));
    const VarnoChar* const a = name_a.c_str();
    const VarnoChar* const b = name_b.c_str();
    const varno::text owner = VARNO_TEXT("guard owner");

    {
        varno::lock_guard guard(a, owner.c_str());
        Expect(guard.owns_lock() && static_cast<bool>(guard) && guard.result() == VARNO_LOCK_TAKEN,
               "a guard does not hold a free lock");
        Expect(guard.name() == varno::text(a), "the guard's name is not the lock's");
        const Seen seen = FromAnotherThread(a);
        Expect(seen.result == VARNO_LOCK_HELD_ELSEWHERE && seen.holder == owner,
               "another thread is not told the guard's owner");

        // Moved: the new guard holds it; the old one holds nothing, and
        // neither its unlock() nor its end gives the lock up.
        varno::lock_guard moved(std::move(guard));
        Expect(moved.owns_lock() && !guard.owns_lock(), "a move does not hand the lock over");
        Expect(guard.unlock() == VARNO_UNLOCKED, "unlock() of a moved-from guard fails");
        Expect(FromAnotherThread(a).result == VARNO_LOCK_HELD_ELSEWHERE, "a moved-from guard gave the lock up");

        // Moved over: the guard gives up a, then holds b.
        varno::lock_guard other(b, owner.c_str());
        moved = std::move(other);
        Expect(moved.owns_lock() && moved.name() == varno::text(b) && !other.owns_lock(),
               "a move assignment does not hand the lock over");
        Expect(FromAnotherThread(a).result == VARNO_LOCK_TAKEN, "a move assignment kept the lock it held");
        Expect(FromAnotherThread(b).result == VARNO_LOCK_HELD_ELSEWHERE, "a move assignment gave the new lock up");
    }
    Expect(FromAnotherThread(b).result == VARNO_LOCK_TAKEN, "a guard's end does not give the lock up");

    {
        varno::lock_guard guard(a, owner.c_str());
        std::uint64_t token = 5;
        Expect(guard.check() == VARNO_LOCK_HELD, "check() of a guard holding its lock is not VARNO_LOCK_HELD");
        Expect(guard.fence(token) == VARNO_ERROR_NO_TOKEN && token == 0, "fence() of a local lock gives a token");
        Expect(guard.unlock() == VARNO_UNLOCKED && !guard.owns_lock(), "unlock() does not give the lock up");
        token = 5;
        Expect(guard.check() == VARNO_ERROR_NOT_HELD && guard.fence(token) == VARNO_ERROR_NOT_HELD && token == 0,
               "check() or fence() of a guard given up does not say it holds nothing");
        Expect(FromAnotherThread(a).result == VARNO_LOCK_TAKEN, "the lock is still held after unlock()");
        Expect(guard.unlock() == VARNO_UNLOCKED, "a second unlock() fails");
    }

    // try_lock_for: its time runs out while the lock stays held; it takes
    // the lock when the holder leaves during the wait; lock_forever too.
    {
        Holder holder(a);
        varno::lock_guard late;
        const double waited = SecondsOf(
            [&] { late = varno::lock_guard::try_lock_for(a, owner.c_str(), std::chrono::milliseconds(300)); });
        Expect(!late.owns_lock() && late.result() == VARNO_LOCK_HELD_ELSEWHERE &&
                   late.holder() == varno::text(VARNO_TEXT("the holder")),
               "try_lock_for takes a held lock, or is not told its holder");
        Expect(waited >= 0.25, "try_lock_for does not wait its time");
        holder.ReleaseAfter(std::chrono::milliseconds(200));
        varno::lock_guard taken = varno::lock_guard::try_lock_for(a, owner.c_str(), std::chrono::seconds(30));
        Expect(taken.owns_lock(), "try_lock_for does not take the lock its holder gave up");
    }
    {
        Holder holder(b);
        holder.ReleaseAfter(std::chrono::milliseconds(200));
        varno::lock_guard taken = varno::lock_guard::lock_forever(b, owner.c_str());
        Expect(taken.owns_lock() && taken.result() == VARNO_LOCK_TAKEN, "lock_forever does not take the lock");
    }

    varno::lock_guard none;
    Expect(!none.owns_lock() && none.unlock() == VARNO_UNLOCKED, "a guard made empty holds something");
    Expect(std::string(varno::lock_guard::try_lock_for(a, nullptr, std::chrono::hours(1000)).result_text()) ==
               VarnoResultText(VARNO_LOCK_TAKEN),
           "a long wait is refused, or the result's text is not VarnoResultText's");
    return failures;
}
