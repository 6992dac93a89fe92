// What the benchmarks compare the library with, and what they need of the
// platform: one file a platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/text.h"

namespace varno::bench {

// The bare platform calls of one uncontended cycle, made directly.
class Baseline {
public:
    static const char* const kDescription;
    static const char* const kGoal;
    static const char* const kChangingDescription;
    static const char* const kChangingGoal;
    // A lock file that stays, as flock(1) users keep theirs; null where the
    // platform has none.
    static const char* const kPersistentDescription;
    static const char* const kPersistentChangingDescription;

    explicit Baseline(const test::Text& name);
    ~Baseline();
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;

    // The calls one Lock on an absent name and its Unlock are made of (or,
    // natively, a lock file of the kind written by hand).
    void Cycle();
    // The same with an owner that changes every cycle.
    void ChangingOwnerCycle();
    // The lock file that stays: open, flock, write the owner, close (the
    // close lets the lock go); the owner unchanged, and changing every cycle.
    void PersistentCycle();
    void PersistentChangingCycle();
    // Milliseconds from an unlock to the return of flock in another process
    // that waits on a descriptor it keeps open, `rounds` hand-overs; empty
    // where the platform has no flock.
    std::vector<double> FlockHandOvers(int rounds);
    // The named mutex of the platform layer alone: create, wait, release,
    // close.
    void MutexCycle();

    // Cycles per second that `processes` processes reach together, each
    // repeating Cycle on this one name for `milliseconds`; negative where
    // the platform has no such baseline.
    double ContendedRate(int processes, int milliseconds);
    // The same with flock on one file that stays (open once, lock, unlock):
    // the fairest lock the system has while processors are idle. With none
    // idle, one process at a time takes it again and again for as long as
    // the scheduler leaves it running: the fewest and most turns of one
    // process show which of the two the rate measured.
    struct Spin {
        double rate = -1;  // negative where the platform has no such baseline
        long fewest = 0, most = 0;
    };
    Spin PersistentFlockRate(int processes, int milliseconds);

    // `processes` processes taking turns on this name for `milliseconds`,
    // each holding it holdMs and pausing pauseMs between turns, through
    // Lock and Unlock (flock false) or flock on a persistent file (true).
    struct Turns {
        long fewest = 0, most = 0;
        long held = 0;  // Lock's answers "held elsewhere" after a full wait
        double worstWaitMs = 0;
    };
    // Nothing (most 0) where the platform has no such loop.
    Turns TakeTurns(int processes, int milliseconds, int holdMs, int pauseMs, bool flock);

private:
    test::Text name_;
    std::string path_;
    unsigned turn_ = 0;
};

// A namespace and a store of the benchmark's own where the platform allows.
bool PrepareEnvironment();
void CleanEnvironment();
std::string MachineDescription();

// Keeps this process, and the processes it starts from now on, to the first
// `count` processors, as `taskset -c 0-(count-1)` would; 0 gives back the
// processors it had. False where the platform cannot or has too few.
bool UseProcessors(int count);

// Makes store `which` (0 or 1) the current user's store, where the platform
// allows two; false where it does not.
bool UseStore(int which);
// Waits until what was written to the store is on disk.
void SettleStore();

std::size_t LibraryStaticBytes();
std::size_t ResidentBytes();
std::size_t PeakResidentBytes();

}  // namespace varno::bench
