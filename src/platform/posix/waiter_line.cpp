// The line of waiters of a slot (object_table.h): tickets beside the robust
// mutex, which is not fair by itself, so that a released lock goes to the
// longest waiter.
//
// Each ticket out has a place of its own (object_table.h), so that what the
// line knows of a waiter never runs short: a waiter whose wait runs out
// keeps its place for the return grace and takes it again with its next
// wait; a place not taken again by then is passed at once, never after a
// stall. A wait of no time takes no ticket and leaves nothing behind.
//
// Divisions:
// - Places: what each ticket's place says, keeping one, taking it again.
// - Moving the line on.
// - Taking the mutex: out of line when it is free and nobody starves, at
//   the head of the line otherwise, watching or sleeping until the turn;
//   waiting for room when the line is full.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/posix/named_objects.h"
#include "platform/posix/system_calls.h"

namespace varno::platform::objects {

using posix::systemCalls;

namespace {

// How long the line may stand still with the mutex free before a waiter
// passes the waiting ticket at its head: one whose holder died in line, or
// one the scheduler is slow to run (which then takes the mutex out of
// turn). A kept place is waited for until its grace ends instead.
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

timespec Later(long ns) noexcept {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_nsec += ns;
    while (at.tv_nsec >= 1'000'000'000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1'000'000'000L;
    }
    return at;
}

// --- Places -------------------------------------------------------------------

std::atomic_ref<std::uint32_t> PlaceOf(ObjectSlot& object, std::uint32_t ticket) noexcept {
    return Shared(object.places[ticket % posix::kLinePlaces]);
}

// The clock the places keep their time by: milliseconds of the monotonic
// clock, which every process of the machine shares, in 24 bits.
std::uint32_t PlaceClock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
    return static_cast<std::uint32_t>(ms) & posix::kPlaceStateMask;
}

// Whether a kept place's time is still to come: within the grace from now
// only, so that one whose clock wrapped round since (or that damage set) is
// over rather than kept for hours.
bool StillKept(std::uint32_t state) noexcept {
    const std::uint32_t remaining = (state - PlaceClock()) & posix::kPlaceStateMask;
    return remaining != 0 && remaining <= kReturnGrace;
}

// Whether ticket's waiter has given its place up for good (its grace over):
// the place is marked left, so that a waiter coming back too late finds it
// gone, and the line passes it. A place that shows another ticket's tag is
// not written for this one yet: its waiter is about to. The clock is read
// only for a kept place.
bool PlaceGivenUp(ObjectSlot& object, std::uint32_t ticket) noexcept {
    std::atomic_ref<std::uint32_t> place = PlaceOf(object, ticket);
    for (;;) {
        std::uint32_t seen = place.load();
        if ((seen & ~posix::kPlaceStateMask) != posix::PlaceTag(ticket)) return false;
        const std::uint32_t state = seen & posix::kPlaceStateMask;
        if (state == posix::kPlaceWaiting) return false;
        if (state == posix::kPlaceLeft) return true;
        if (StillKept(state)) return false;
        if (place.compare_exchange_strong(seen, posix::PlaceTag(ticket) | posix::kPlaceLeft)) return true;
    }
}

// Whether ticket's place is kept for a waiter whose wait ran out.
bool PlaceKept(ObjectSlot& object, std::uint32_t ticket) noexcept {
    const std::uint32_t seen = PlaceOf(object, ticket).load();
    if ((seen & ~posix::kPlaceStateMask) != posix::PlaceTag(ticket)) return false;
    const std::uint32_t state = seen & posix::kPlaceStateMask;
    return state != posix::kPlaceWaiting && state != posix::kPlaceLeft && StillKept(state);
}

// The place this thread's last wait kept as it ran out.
struct KeptPlace {
    const ObjectSlot* object = nullptr;
    std::uint32_t ticket = 0;
    std::uint32_t place = 0;  // what the place holds while kept
    timespec until{};
};
[[gnu::tls_model("initial-exec")]] thread_local KeptPlace keptPlace;

}  // namespace

void ForgetKeptPlace() noexcept { keptPlace = {}; }

// --- Moving the line on -------------------------------------------------------

// Moves the line on from ticket, when it is the one served, past the places
// given up behind it, and wakes the waiters.
void MoveLineOn(ObjectSlot& object, std::uint32_t ticket) noexcept {
    std::uint32_t expected = ticket;
    if (!Shared(object.serving).compare_exchange_strong(expected, ticket + 1)) return;
    for (std::uint32_t next = ticket + 1;
         next != Shared(object.nextTicket).load() && PlaceGivenUp(object, next); ++next) {
        expected = next;
        if (!Shared(object.serving).compare_exchange_strong(expected, next + 1)) break;
    }
    // Only the waiters near the head are woken, to watch closely from then
    // on: the rest sleep on (those waiting for room in a full line sleep on
    // every bit, and wake too).
    const std::uint32_t served = Shared(object.serving).load();
    if (Shared(object.nextTicket).load() == served) Shared(object.starving).store(0);  // nobody in line
    if (Shared(object.nextTicket).load() != served) {
        std::uint32_t bits = 0;
        for (std::uint32_t place = 0; place <= Watchers(); ++place) bits |= TurnBit(served + place);
        systemCalls.futex(&object.serving, FUTEX_WAKE_BITSET, bits, nullptr, 0);
    }
}

namespace {

// The head of the line gave its place up for good: the line passes it.
bool PassGivenUpHead(ObjectSlot& object) noexcept {
    const std::uint32_t serving = Shared(object.serving).load();
    if (serving == Shared(object.nextTicket).load() || !PlaceGivenUp(object, serving)) return false;
    MoveLineOn(object, serving);
    return true;
}

// A wait that ran out keeps its place for the return grace: the line waits
// for it there (at most the grace, once it is the head), and the thread's
// next wait on the object within the grace takes it again. A place written
// anew meanwhile is no longer this ticket's.
void KeepPlace(ObjectSlot& object, std::uint32_t ticket) noexcept {
    std::uint32_t until = (PlaceClock() + kReturnGrace) & posix::kPlaceStateMask;
    if (until <= posix::kPlaceLeft) until = posix::kPlaceLeft + 1;  // a state of its own, a moment early
    const std::uint32_t kept = posix::PlaceTag(ticket) | until;
    std::uint32_t expected = posix::PlaceTag(ticket) | posix::kPlaceWaiting;
    if (!PlaceOf(object, ticket).compare_exchange_strong(expected, kept)) return;
    // A little short of the grace by the thread's own clock: the line never
    // waits for a return that comes too late to be let in.
    keptPlace = {&object, ticket, kept, Deadline(kReturnGrace - 2)};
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
// at once, or a line that empties, lets newcomers in again. A head whose
// wait runs out keeps its place.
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
        if (result == ETIMEDOUT) {
            KeepPlace(object, ticket);
        } else if (result != 0 && result != EOWNERDEAD) {
            MoveLineOn(object, ticket);
        }
        return result;
    }
}

}  // namespace

// A newcomer's try for a free mutex, out of line; EBUSY when it is to wait
// in line. A line starving behind a head that has given its place up is
// passed first; a mutex whose owner died is taken even from a starving
// line, whose head may be that owner (a wait of no time takes it rather
// than calling it held).
int LockOutOfLine(ObjectSlot& object) noexcept {
    while (Shared(object.starving).load() != 0) {
        if (PassGivenUpHead(object)) continue;
        if (posix::MutexOwnerThread(object.mutex) == 0 && OwnerDied(object.mutex)) break;
        return EBUSY;
    }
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

// What the waiters behind the head do for it when it does not come: a head
// whose holder died holding the mutex, or whose place is given up, or that
// has not taken the free mutex for kStalledLineNs (a waiter that died in
// line) is passed. watched and since follow the head last seen. Whether the
// line moved.
bool PassStalledHead(ObjectSlot& object, std::uint32_t serving, std::uint32_t& watched, timespec& since) noexcept {
    const bool free = posix::MutexOwnerThread(object.mutex) == 0;
    if (free && OwnerDied(object.mutex)) {
        MoveLineOn(object, serving);
        return true;
    }
    if (PlaceGivenUp(object, serving)) {
        MoveLineOn(object, serving);
        return true;
    }
    if (serving != watched) {
        watched = serving;
        ::clock_gettime(CLOCK_MONOTONIC, &since);
    }
    if (free && !PlaceKept(object, serving) && NanosecondsSince(since) >= kStalledLineNs) {
        MoveLineOn(object, serving);
        return true;
    }
    return false;
}

// Sleeps until the line moves on from serving (woken by bits), or for a
// quarter of a stall, or until deadline.
void SleepOnLine(ObjectSlot& object, std::uint32_t serving, std::uint32_t bits, const timespec& deadline) noexcept {
    const timespec pause = Sooner(deadline, Later(kStalledLineNs / 4));
    // FUTEX_WAIT_BITSET's timeout is absolute, on the monotonic clock.
    systemCalls.futex(&object.serving, FUTEX_WAIT_BITSET, serving, &pause, bits);
}

}  // namespace

// Waits for the ticket's turn, then for the mutex, until deadline: what
// pthread answers (0, EOWNERDEAD, ETIMEDOUT...). A ticket the line skipped
// while its holder was slow to come goes to the mutex at once. A wait that
// runs out keeps its place.
int LockInTurn(ObjectSlot& object, std::uint32_t ticket, const timespec& deadline) noexcept {
    std::uint32_t watched = ticket;  // the head of the line last seen
    timespec watchedSince{};
    for (;;) {
        const std::uint32_t serving = Shared(object.serving).load();
        if (static_cast<std::int32_t>(ticket - serving) <= 0) return LockAtTheHead(object, ticket, deadline);
        // Checked before the deadline, so that a wait of no time takes an
        // abandoned mutex rather than calling it held.
        if (PassStalledHead(object, serving, watched, watchedSince)) continue;
        if (Passed(deadline)) {
            KeepPlace(object, ticket);
            return ETIMEDOUT;
        }
        // Next in line: a holder keeps the mutex for microseconds, and a
        // hand-over to a waiter that watches saves a wake through the
        // scheduler.
        if (ticket - serving <= Watchers() && WatchForTurn(object, serving)) continue;
        SleepOnLine(object, serving, TurnBit(ticket), deadline);
    }
}

// A waiter coming back within the grace to the place its last wait kept:
// its ticket, which it waits with again; false when there is none to take
// again (this thread kept none on this object, or the grace is over, or
// the line has passed it meanwhile).
bool TakePlaceAgain(ObjectSlot& object, std::uint32_t* ticket) noexcept {
    const KeptPlace kept = keptPlace;
    if (kept.object != &object) return false;
    keptPlace = {};
    std::uint32_t expected = kept.place;
    if (Passed(kept.until)) {
        // Too late: given up at once rather than when the line finds it.
        if (PlaceOf(object, kept.ticket).compare_exchange_strong(expected, posix::PlaceTag(kept.ticket) |
                                                                             posix::kPlaceLeft)) {
            PassGivenUpHead(object);
        }
        return false;
    }
    if (!PlaceOf(object, kept.ticket).compare_exchange_strong(expected, posix::PlaceTag(kept.ticket) |
                                                                          posix::kPlaceWaiting)) {
        return false;
    }
    *ticket = kept.ticket;
    return true;
}

// A newcomer's wait in line, until deadline: a ticket and its place, then
// LockInTurn. While kLinePlaces tickets are out, it waits for room, taking
// the mutex out of line should it come free with nobody starving; ticket
// stays kOutOfLine then.
int WaitInLine(ObjectSlot& object, std::uint32_t* ticket, const timespec& deadline) noexcept {
    std::uint32_t watched = 0;
    timespec watchedSince{};
    bool watching = false;
    for (;;) {
        std::uint32_t next = Shared(object.nextTicket).load();
        const std::uint32_t serving = Shared(object.serving).load();
        if (next - serving < posix::kLinePlaces) {
            if (!Shared(object.nextTicket).compare_exchange_weak(next, next + 1)) continue;
            PlaceOf(object, next).store(posix::PlaceTag(next) | posix::kPlaceWaiting);
            *ticket = next;
            return LockInTurn(object, next, deadline);
        }
        if (!watching) {
            watching = true;
            watched = serving;
            ::clock_gettime(CLOCK_MONOTONIC, &watchedSince);
        }
        if (PassStalledHead(object, serving, watched, watchedSince)) continue;
        const int result = LockOutOfLine(object);
        if (result != EBUSY) return result;
        if (Passed(deadline)) return ETIMEDOUT;
        SleepOnLine(object, serving, FUTEX_BITSET_MATCH_ANY, deadline);
    }
}

}  // namespace varno::platform::objects
