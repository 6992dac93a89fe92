// Lock, Acquire and Unlock as the tests call them: timed, with the answer in one value.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/text.h"
#include "varno.h"

namespace varno::test {

// "At once" and "after the full wait", with room for a slow machine.
inline constexpr long kAtOnceMs = 1000;
inline constexpr long kFullWaitMinMs = 1900;
// The full wait and no more than a call at once besides: a call that waits
// twice, or past its wait for something else, is caught.
inline constexpr long kFullWaitMaxMs = static_cast<long>(VARNO_LOCK_WAIT_MS) + kAtOnceMs;

inline Answer TimedLock(const Text& name, const VarnoChar* owner) {
    const VarnoChar* holder = nullptr;
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    answer.code = Lock(1, name.c_str(), owner, nullptr, &holder);
    answer.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (holder != nullptr) answer.holder = ToUtf8(holder);
    return answer;
}

inline Answer TimedLock(const Text& name, const std::string& owner) { return TimedLock(name, FromUtf8(owner).c_str()); }

inline Answer TimedAcquire(const Text& name, const std::string& owner, std::uint32_t waitMs) {
    const Text ownerName = FromUtf8(owner);
    const VarnoChar* holder = nullptr;
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    answer.code = Acquire(1, name.c_str(), ownerName.c_str(), nullptr, &holder, waitMs);
    answer.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (holder != nullptr) answer.holder = ToUtf8(holder);
    return answer;
}

inline Answer TimedUnlock(const Text& name) {
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    answer.code = Unlock(1, name.c_str());
    answer.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return answer;
}

inline Answer OnNewThread(const std::function<Answer()>& call) {
    Answer answer;
    std::thread([&] { answer = call(); }).join();
    return answer;
}

inline Answer PeerLock(Peer& peer, const Text& name, const std::string& owner) {
    return ParseAnswer(peer.Ask("lock " + ToUtf8(name) + " " + owner));
}

inline Answer PeerUnlock(Peer& peer, const Text& name) { return ParseAnswer(peer.Ask("unlock " + ToUtf8(name))); }

// Gives up whatever this process still holds of name once the peers are gone.
inline void ReleaseForGood(const Text& name) {
    for (int i = 0; i < 3 && Unlock(1, name.c_str()) != Unlocked; ++i) {
    }
}

}  // namespace varno::test
