// The line of waiters of a slot (object_table.h): tickets beside the robust
// mutex, which is not fair by itself, so that a released lock goes to the
// longest waiter.
//
// Divisions:
// - Moving the line on, and leaving it.
// - Taking the mutex: out of line when it is free and nobody starves, at
//   the head of the line otherwise, watching or sleeping until the turn.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {

using posix::systemCalls;

// --- The line of waiters of a slot (object_table.h) ---------------------------

namespace {

// How long the line may stand still with the mutex free before a waiter
// skips the ticket at its head: one whose holder died in line, or one the
// scheduler is slow to run (which then takes the mutex out of turn).
constexpr long kStalledLineNs = 20'000'000;

long NanosecondsSince(const timespec& since) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

// How many waiters at the head of a line watch for their turn rather than
// sleep: a hand-over to one that watches costs no trip through the
// scheduler, but each burns a processor meanwhile, so one processor is
// always left to the holder.
std::uint32_t CountWatchers() noexcept {
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<std::uint32_t>(std::clamp(processors - 1, 0L, 4L));
}

// Counted as the library loads, before any thread of the program can call
// it: a count made on first use would be guarded by a once-flag that a fork
// can copy half-taken, and the child would wait on it for ever.
const std::uint32_t watchers = CountWatchers();

std::uint32_t Watchers() noexcept { return watchers; }

// The bit a waiter sleeps on: its ticket's, of 32, so that a release wakes
// the next ones in line, not the whole line.
std::uint32_t TurnBit(std::uint32_t ticket) noexcept { return 1u << (ticket % 32); }

}  // namespace

// Moves the line on from ticket, when it is the one served, past the
// tickets given up behind it, and wakes the waiters.
void MoveLineOn(ObjectSlot& object, std::uint32_t ticket) noexcept {
    std::uint32_t expected = ticket;
    if (!Shared(object.serving).compare_exchange_strong(expected, ticket + 1)) return;
    for (std::uint32_t next = ticket + 1; Shared(object.leftLine[next % std::size(object.leftLine)]).load() == next + 1;
         ++next) {
        expected = next;
        if (!Shared(object.serving).compare_exchange_strong(expected, next + 1)) break;
    }
    // Only the waiters near the head are woken, to watch closely from then
    // on: the rest sleep on.
    const std::uint32_t served = Shared(object.serving).load();
    if (Shared(object.nextTicket).load() == served) Shared(object.starving).store(0);  // nobody in line
    if (Shared(object.nextTicket).load() != served) {
        std::uint32_t bits = 0;
        for (std::uint32_t place = 0; place <= Watchers(); ++place) bits |= TurnBit(served + place);
        systemCalls.futex(&object.serving, FUTEX_WAKE_BITSET, bits, nullptr, 0);
    }
}

namespace {

// A waiter that gives up leaves its ticket for the line to skip; its turn
// may have come meanwhile, and is passed on.
void LeaveLine(ObjectSlot& object, std::uint32_t ticket) noexcept {
    Shared(object.leftLine[ticket % std::size(object.leftLine)]).store(ticket + 1);
    MoveLineOn(object, ticket);
}

bool OwnerDied(const pthread_mutex_t& mutex) noexcept {
    return (posix::MutexWord(mutex) & posix::kFutexOwnerDied) != 0;
}

// A taker of an abandoned mutex other than the ticket served: the owner that
// died may have been that ticket, whose release would have moved the line
// on, so the taker moves it on in its place. Were the dead owner out of line
// after all, the live waiter skipped goes to the mutex at once, as one the
// line skipped while slow to come does (LockInTurn): only the order of
// that one hand-over changes.
void MoveLineOnFromTheDead(ObjectSlot& object, std::uint32_t takersTicket) noexcept {
    const std::uint32_t serving = Shared(object.serving).load();
    if (serving != takersTicket) MoveLineOn(object, serving);
}

// How long the head of a line competes with newcomers for the mutex before
// it has them wait behind it.
constexpr std::uint32_t kStarvingMs = 1;

// The head of the line locks the mutex; newcomers may take it first until
// the head has waited kStarvingMs. A head that waited that long leaves the
// line starving for the next one, which will as likely: only a head served
// at once, or a line that empties, lets newcomers in again.
int LockAtTheHead(ObjectSlot& object, std::uint32_t ticket, const timespec& deadline) noexcept {
    bool starved = false;
    for (;;) {
        const int result = LockBefore(&object.mutex, Sooner(deadline, Deadline(kStarvingMs)));
        if (result == ETIMEDOUT && !Passed(deadline)) {
            starved = true;
            Shared(object.starving).store(1);
            continue;
        }
        if (!starved) Shared(object.starving).store(0);
        if (result == EOWNERDEAD) MoveLineOnFromTheDead(object, ticket);
        if (result != 0 && result != EOWNERDEAD) MoveLineOn(object, ticket);
        return result;
    }
}

}  // namespace

// A newcomer's try for a free mutex, out of line; EBUSY when it is to wait
// in line.
int LockOutOfLine(ObjectSlot& object) noexcept {
    if (Shared(object.starving).load() != 0) return EBUSY;
#if defined(__SANITIZE_THREAD__)
    const int result = pthread_mutex_trylock(&object.mutex);
#else
    const int result = SpinForMutex(&object.mutex);
#endif
    if (result == EOWNERDEAD) MoveLineOnFromTheDead(object, kOutOfLine);
    return result;
}

namespace {

// How long a waiter near the head watches before it sleeps: a few holds of
// a few microseconds each. A longer watch makes no hand-over quicker while
// the line moves, and once it stands still (a holder that keeps the mutex,
// or one the scheduler took off its processor) the watchers only take
// processors from the holders they wait for: 16 processes spinning on one
// name on two processors reached about two thirds of the rate with a watch
// of 0.5 ms that they reach with one of 50 us.
constexpr long kWatchNs = 50'000;

// Whether the line moves on from serving within a short watch, timed by the
// clock (read every few rounds) rather than by a count of pauses: a pause
// lasts a few cycles on one processor and over a hundred on another.
bool WatchForTurn(ObjectSlot& object, std::uint32_t serving) noexcept {
    timespec since{};
    ::clock_gettime(CLOCK_MONOTONIC, &since);
    for (unsigned round = 1;; ++round) {
        if (Shared(object.serving).load(std::memory_order_relaxed) != serving) return true;
        if (round % 64 == 0 && NanosecondsSince(since) >= kWatchNs) return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace

// Waits for the ticket's turn, then for the mutex, until deadline: what
// pthread answers (0, EOWNERDEAD, ETIMEDOUT...). A ticket the line skipped
// while its holder was slow to come goes to the mutex at once.
int LockInTurn(ObjectSlot& object, std::uint32_t ticket, const timespec& deadline) noexcept {
    std::uint32_t watched = ticket;  // the head of the line last seen
    timespec watchedSince{};
    for (;;) {
        const std::uint32_t serving = Shared(object.serving).load();
        if (static_cast<std::int32_t>(ticket - serving) <= 0) return LockAtTheHead(object, ticket, deadline);
        // The head's holder died holding the mutex, and nobody moves the
        // line on for it: checked before the deadline, so that a wait of no
        // time takes the abandoned mutex rather than calling it held.
        const bool free = posix::MutexOwnerThread(object.mutex) == 0;
        if (free && OwnerDied(object.mutex)) {
            MoveLineOn(object, serving);
            continue;
        }
        if (Passed(deadline)) {
            LeaveLine(object, ticket);
            return ETIMEDOUT;
        }
        if (serving != watched) {
            watched = serving;
            ::clock_gettime(CLOCK_MONOTONIC, &watchedSince);
        }
        // A waiter that died in line.
        if (free && NanosecondsSince(watchedSince) >= kStalledLineNs) {
            MoveLineOn(object, serving);
            continue;
        }
        // Next in line: a holder keeps the mutex for microseconds, and a
        // hand-over to a waiter that watches saves a wake through the
        // scheduler.
        if (ticket - serving <= Watchers() && WatchForTurn(object, serving)) continue;
        timespec pause{};
        ::clock_gettime(CLOCK_MONOTONIC, &pause);
        pause.tv_nsec += kStalledLineNs / 4;
        if (pause.tv_nsec >= 1'000'000'000L) {
            pause.tv_sec += 1;
            pause.tv_nsec -= 1'000'000'000L;
        }
        // FUTEX_WAIT_BITSET's timeout is absolute, on the monotonic clock.
        systemCalls.futex(&object.serving, FUTEX_WAIT_BITSET, serving, &pause, TurnBit(ticket));
    }
}

}  // namespace varno::platform::objects
