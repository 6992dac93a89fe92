// VARNO for C++: varno::lock_guard holds a named lock for as long as it
// lives, over varno.h's Lock, Acquire, Unlock, Fence and Check. Header-only (nothing more
// is exported by the library), C++11 or later, and throws nothing: what the
// library answered is in result(), a contender's recorded holder in holder().
//
//     varno::lock_guard lock(VARNO_TEXT("nightly-report"), VARNO_TEXT("alice on host7"));
//     if (!lock) return lock.result() == VARNO_LOCK_HELD_ELSEWHERE ? 1 : 2;  // lock.holder(): who has it
//     ...                                                                     // given up however the scope is left
//
// A lock belongs to the thread that took it, as in the library: a guard is
// given up (destroyed, moved over, or unlock()ed) on the thread that made
// it; Unlock from another thread answers VARNO_ERROR_STILL_HELD.
#ifndef VARNO_HPP
#define VARNO_HPP

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "varno.h"

namespace varno {

// Zero-terminated UTF-16, as the library takes and hands back texts.
using text = std::basic_string<VarnoChar>;

class lock_guard {
public:
    // Holds nothing (result() is VARNO_ERROR_CREATE_FAILED, no lock was asked for).
    lock_guard() = default;

    // Lock: one attempt, which waits as long as the library's Lock does (two
    // seconds) for another holder to give the lock up. owner is recorded as
    // the holder (null records an empty name).
    explicit lock_guard(const VarnoChar* name, const VarnoChar* owner = nullptr)
        : name_(name != nullptr ? name : empty()) {
        take(owner, VARNO_LOCK_WAIT_MS);
    }

    // Acquire for up to wait (0: answer at once); none taken when it runs out.
    template <class Rep, class Period>
    static lock_guard try_lock_for(const VarnoChar* name, const VarnoChar* owner,
                                   const std::chrono::duration<Rep, Period>& wait) {
        lock_guard guard;
        guard.name_ = name != nullptr ? name : empty();
        guard.take(owner, milliseconds(wait));
        return guard;
    }

    // Acquire, waiting for as long as another holds the lock.
    static lock_guard lock_forever(const VarnoChar* name, const VarnoChar* owner = nullptr) {
        lock_guard guard;
        guard.name_ = name != nullptr ? name : empty();
        guard.take(owner, VARNO_INFINITE);
        return guard;
    }

    lock_guard(lock_guard&& other) noexcept
        : name_(std::move(other.name_)), holder_(std::move(other.holder_)), result_(other.result_), owns_(other.owns_) {
        other.owns_ = false;
        other.result_ = VARNO_ERROR_CREATE_FAILED;
    }

    // Gives up the lock this guard holds, then holds other's.
    lock_guard& operator=(lock_guard&& other) noexcept {
        if (this != &other) {
            unlock();
            name_ = std::move(other.name_);
            holder_ = std::move(other.holder_);
            result_ = other.result_;
            owns_ = other.owns_;
            other.owns_ = false;
            other.result_ = VARNO_ERROR_CREATE_FAILED;
        }
        return *this;
    }

    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

    ~lock_guard() { unlock(); }

    // Gives the lock up now, when this guard holds it: Unlock's result, or
    // VARNO_UNLOCKED when the guard holds nothing.
    std::uint32_t unlock() noexcept {
        if (!owns_) return VARNO_UNLOCKED;
        owns_ = false;
        return Unlock(1, name_.c_str());
    }

    // Check: whether the lock this guard took is still held (in cluster
    // mode, asked of the cluster): VARNO_LOCK_HELD, VARNO_ERROR_LOCK_LOST
    // once it is lost, VARNO_ERROR_NOT_HELD when the guard holds nothing.
    // Called on the thread that took the lock, as unlock() is.
    std::uint32_t check() const noexcept { return owns_ ? Check(1, name_.c_str()) : VARNO_ERROR_NOT_HELD; }

    // Fence: the fencing token of the lock this guard holds into token (0
    // unless VARNO_LOCK_HELD; VARNO_ERROR_NO_TOKEN for a local lock).
    std::uint32_t fence(std::uint64_t& token) const noexcept {
        token = 0;
        return owns_ ? Fence(1, name_.c_str(), &token) : VARNO_ERROR_NOT_HELD;
    }

    // Whether this guard holds the lock (owns_lock() says nothing of a loss:
    // check() does).
    bool owns_lock() const noexcept { return owns_; }
    explicit operator bool() const noexcept { return owns_; }

    // What Lock or Acquire answered: VARNO_LOCK_TAKEN, VARNO_LOCK_HELD_ELSEWHERE or an error.
    std::uint32_t result() const noexcept { return result_; }
    const char* result_text() const noexcept { return VarnoResultText(result_); }

    // On VARNO_LOCK_HELD_ELSEWHERE, a copy of the holder's recorded name
    // (empty when none is recorded); else empty.
    const text& holder() const noexcept { return holder_; }
    const text& name() const noexcept { return name_; }

private:
    static const VarnoChar* empty() noexcept {
        static const VarnoChar none[1] = {0};
        return none;
    }

    // Below VARNO_INFINITE, which would wait without end; negative is 0.
    template <class Rep, class Period>
    static std::uint32_t milliseconds(const std::chrono::duration<Rep, Period>& wait) {
        using ms = std::chrono::duration<double, std::milli>;
        const double count = std::chrono::duration_cast<ms>(wait).count();
        if (!(count > 0)) return 0;
        if (count >= static_cast<double>(VARNO_INFINITE - 1)) return VARNO_INFINITE - 1;
        return static_cast<std::uint32_t>(count + 0.5);
    }

    void take(const VarnoChar* owner, std::uint32_t waitMs) {
        const VarnoChar* holder = nullptr;
        result_ = Acquire(1, name_.c_str(), owner, nullptr, &holder, waitMs);
        owns_ = result_ == VARNO_LOCK_TAKEN;
        // Copied at once: the library's buffer is rewritten by the next Lock.
        if (result_ == VARNO_LOCK_HELD_ELSEWHERE && holder != nullptr) holder_ = holder;
    }

    text name_;
    text holder_;
    std::uint32_t result_ = VARNO_ERROR_CREATE_FAILED;
    bool owns_ = false;
};

}  // namespace varno

#endif  // VARNO_HPP
