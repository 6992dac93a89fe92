// Lock, Acquire, Unlock, Check and Fence as the tests call them: timed, with the answer in one value.
#pragma once

#include <chrono>
#include <cstdint>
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

// The owner pointer goes to Lock as it is, null included. A holder that Lock leaves null becomes
// an answer without a holder, which differs from an empty name.
inline Answer TimedLock(const Text& name, const VarnoChar* owner) {
    const VarnoChar* holder = nullptr;
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    answer.code = Lock(1, name.c_str(), owner, nullptr, &holder);
    // The clock is read before the holder is converted, so only the call itself is timed.
    answer.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (holder != nullptr) answer.holder = ToUtf8(holder);
    return answer;
}

// The converted text lives until the end of the full expression, so the pointer stays valid
// throughout the call.
inline Answer TimedLock(const Text& name, const std::string& owner) { return TimedLock(name, FromUtf8(owner).c_str()); }

inline Answer TimedAcquire(const Text& name, const std::string& owner, std::uint32_t waitMs) {
    // Converted before the clock starts, to keep the conversion out of the measured time.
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

inline Answer TimedCheck(const Text& name) {
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    answer.code = Check(1, name.c_str());
    answer.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return answer;
}

// Fence's result and the token it wrote.
struct Fenced {
    std::uint32_t code = 0;
    std::uint64_t token = 0;
};

inline Fenced FenceOf(const Text& name) {
    Fenced fenced;
    fenced.token = ~std::uint64_t(0);  // so that a Fence that writes nothing shows
    fenced.code = Fence(1, name.c_str(), &fenced.token);
    return fenced;
}

// The thread has ended by the time this returns, so a lock that call took and kept was taken by a
// thread that is gone. An exception must not leave call, since that would end the whole program.
inline Answer OnNewThread(const std::function<Answer()>& call) {
    Answer answer;
    std::thread([&] { answer = call(); }).join();
    return answer;
}

// The peer splits its command at white space, so name and owner must each be one word without
// spaces. An owner of "~" asks for a missing owner name.
inline Answer PeerLock(Peer& peer, const Text& name, const std::string& owner) {
    return ParseAnswer(peer.Ask("lock " + ToUtf8(name) + " " + owner));
}

inline Answer PeerUnlock(Peer& peer, const Text& name) { return ParseAnswer(peer.Ask("unlock " + ToUtf8(name))); }

inline Answer PeerCheck(Peer& peer, const Text& name) { return ParseAnswer(peer.Ask("check " + ToUtf8(name))); }

// The peer's "fence": its result, and the token it wrote.
inline Fenced PeerFence(Peer& peer, const Text& name) {
    const std::string reply = peer.Ask("fence " + ToUtf8(name));
    Fenced fenced;
    const std::size_t space = reply.find(' ');
    fenced.code = static_cast<std::uint32_t>(std::stoul(reply.substr(0, space), nullptr, 16));
    if (space != std::string::npos) fenced.token = std::stoull(reply.substr(space + 1));
    return fenced;
}

// Gives up whatever this process still holds of name once the peers are gone.
inline void ReleaseForGood(const Text& name) {
    // Stops at the first Unlocked, and after three calls at the latest, so a name that is not held
    // here cannot keep the loop going.
    for (int i = 0; i < 3 && Unlock(1, name.c_str()) != Unlocked; ++i) {
    }
}

}  // namespace varno::test
