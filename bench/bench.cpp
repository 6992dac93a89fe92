// Benchmarks of the library against the bare platform. Every ratio compares
// figures measured in this one run, each a median over repeated batches.
//   varno-bench [--quick] [B1|B2|B3|B4|B5|B6|Memory|Instructions...]   (names: only those)
//   varno-bench --cycles varno|varno-changing|file|file-changing N
//       N cycles of that kind alone and nothing else, for callgrind to count
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/baseline.h"
#include "bench/figures.h"
#include "platform/platform.h"
#include "store/holder_store.h"
#include "support/process.h"
#include "support/text.h"
#include "varno.h"

namespace varno::bench {
namespace {

using test::FromUtf8;
using test::Peer;
using test::Text;
using test::ToToken;
using Clock = std::chrono::steady_clock;

struct Settings {
    int repeats = 15;   // batches per figure; the figure is their median
    int cycles = 2000;  // cycles per batch
    int handovers = 200;
    int storeNames = 100000;
    int spinMs = 1000;  // B4's rounds
    int spinRounds = 5;
    int turnsMs = 5000;  // B5's loop
    int heldNames = 100000;  // B6's
    int countedCycles = 2000;  // cycles callgrind counts, beyond those of a run of 100
};

// Microseconds per call of each of the cycles, batches of them taking turns
// so that both see the same machine.
std::vector<double> MedianMicroseconds(const Settings& settings, const std::vector<std::function<void()>>& cycles) {
    // One series for each cycle, in the order given; callers pick the medians out by that
    // position.
    std::vector<std::vector<double>> samples(cycles.size());
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        for (std::size_t which = 0; which < cycles.size(); ++which) {
            const auto start = Clock::now();
            // The batch is timed as a whole, so the two clock reads are spread over all its
            // cycles: 10000 us for 2000 cycles make 5 us each. The call through std::function is
            // part of each figure.
            for (int i = 0; i < settings.cycles; ++i) cycles[which]();
            const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
            samples[which].push_back(spent.count() / settings.cycles);
        }
    }
    std::vector<double> medians;
    for (const auto& series : samples) medians.push_back(Median(series));
    return medians;
}

// B1: Lock on an absent name, then Unlock.
void LibraryCycle(const Text& name) {
    const VarnoChar* holder = nullptr;
    Lock(1, name.c_str(), VARNO_TEXT("bench owner"), nullptr, &holder);
    Unlock(1, name.c_str());
}

// The same, with the owner changing every cycle, so that every Lock writes.
void ChangingOwnerCycle(const Text& name, unsigned& turn) {
    static const VarnoChar* const kOwners[2] = {VARNO_TEXT("bench owner 1"), VARNO_TEXT("bench owner 2")};
    const VarnoChar* holder = nullptr;
    // The caller keeps the counter, so the alternation carries on from one batch to the next.
    Lock(1, name.c_str(), kOwners[turn++ % 2], nullptr, &holder);
    Unlock(1, name.c_str());
}

void UncontendedCycle(const Settings& settings) {
    const Text name = test::UniqueName("b1");
    const Text bare = test::UniqueName("b1-bare");
    Baseline baseline(bare);
    const Text changing = test::UniqueName("b1-changing");
    const Text changingBare = test::UniqueName("b1-changing-bare");
    Baseline changingBaseline(changingBare);
    Baseline persistent(test::UniqueName("b1-kept"));
    Baseline persistentChanging(test::UniqueName("b1-kept-changing"));
    unsigned turn = 0, storeTurn = 0;
    const Text storeName = test::UniqueName("b1-store");
    const std::vector<double> medians = MedianMicroseconds(
        settings, {[&] { LibraryCycle(name); }, [&] { baseline.Cycle(); }, [&] { ChangingOwnerCycle(changing, turn); },
                   [&] { changingBaseline.ChangingOwnerCycle(); },
                   [&] { store::WriteHolderName(storeName.c_str(), VARNO_TEXT("bench owner")); },
                   [&] {
                       store::WriteHolderName(storeName.c_str(), storeTurn++ % 2 ? VARNO_TEXT("bench owner 1")
                                                                                 : VARNO_TEXT("bench owner 2"));
                   },
                   [&] { baseline.MutexCycle(); }, [&] { persistent.PersistentCycle(); },
                   [&] { persistentChanging.PersistentChangingCycle(); }});
    if (Baseline::kPersistentDescription != nullptr) {
        Row("B1 uncontended cycle, owner unchanged, against a lock file that stays", Format("%.2f us", medians[0]),
            Format("%.2f us", medians[7]) + " (" + Baseline::kPersistentDescription + ")",
            Format("%.2f", medians[0] / medians[7]), "<= 0.5");
        Row("B1 with the owner changing every cycle, against a lock file that stays", Format("%.2f us", medians[2]),
            Format("%.2f us", medians[8]) + " (" + Baseline::kPersistentChangingDescription + ")",
            Format("%.2f", medians[2] / medians[8]), "<= 1.0");
    }
    Row("B1 uncontended cycle (Lock absent name + Unlock)", Format("%.2f us", medians[0]),
        Format("%.2f us", medians[1]) + " (" + Baseline::kDescription + ")", Format("%.2f", medians[0] / medians[1]),
        Baseline::kGoal);
    Row("B1 with the owner changing every cycle", Format("%.2f us", medians[2]),
        Format("%.2f us", medians[3]) + " (" + Baseline::kChangingDescription + ")",
        Format("%.2f", medians[2] / medians[3]), Baseline::kChangingGoal);
    Row("B1 part: recording the holder name, unchanged", Format("%.2f us", medians[4]), "", "", "");
    Row("B1 part: recording the holder name, changed", Format("%.2f us", medians[5]), "", "", "");
    Row("B1 part: the named mutex alone (create, wait, release, close)", Format("%.2f us", medians[6]), "", "", "");
}

// N cycles of one kind and nothing more, for an instruction counter: the
// process a run of `varno-bench --cycles KIND N` is.
int CountedCycles(const std::string& kind, long cycles) {
    const char* const kinds[] = {"varno", "varno-changing", "file", "file-changing"};
    if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds)) {
        std::fprintf(stderr, "varno-bench --cycles: no kind %s\n", kind.c_str());
        return 64;
    }
    if (!PrepareEnvironment()) return 70;
    const Text name = test::UniqueName("counted");
    Baseline baseline(name + FromUtf8("-file"));
    unsigned turn = 0;
    std::function<void()> cycle;
    if (kind == "varno") {
        cycle = [&] { LibraryCycle(name); };
    } else if (kind == "varno-changing") {
        cycle = [&] { ChangingOwnerCycle(name, turn); };
    } else if (kind == "file") {
        cycle = [&] { baseline.PersistentCycle(); };
    } else {
        cycle = [&] { baseline.PersistentChangingCycle(); };
    }
    for (long i = 0; i < cycles; ++i) cycle();
    CleanEnvironment();
    return 0;
}

#if !defined(_WIN32)
// The instructions callgrind counts in a run of this program's --cycles
// mode (all of the process: its start and end too); negative if it could
// not be counted.
double CountedInstructions(const std::string& kind, long cycles) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    self[length] = '\0';
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=/dev/null '" + std::string(self) +
                                "' --cycles " + kind + " " + std::to_string(cycles) + " 2>&1";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return -1;
    double collected = -1;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
        const char* at = std::strstr(line, "Collected :");
        if (at != nullptr) collected = std::strtod(at + std::strlen("Collected :"), nullptr);
    }
    return pclose(output) == 0 ? collected : -1;
}
#endif

// Instructions a cycle, counted by callgrind: the difference between a run
// of 100 cycles and one of 100 + N, over N, so that the start of the
// process, the first cycle's setting up and the end drop out. Repeatable
// from run to run, unlike times.
void Instructions([[maybe_unused]] const Settings& settings) {
    const char* const row = "B1 instructions a cycle (callgrind), owner unchanged, against a lock file that stays";
#if defined(_WIN32)
    Row(row, "skipped: natively only", "", "", "");
#else
    const char* const changingRow =
        "B1 instructions a cycle (callgrind), owner changing, against a lock file that stays";
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        Row(row, "skipped: valgrind not found (Debian package valgrind)", "", "", "");
        return;
    }
    const long base = 100, counted = settings.countedCycles;
    const auto perCycle = [&](const char* kind) {
        const double few = CountedInstructions(kind, base);
        const double many = CountedInstructions(kind, base + counted);
        return few > 0 && many > 0 ? (many - few) / static_cast<double>(counted) : -1;
    };
    const double varno = perCycle("varno"), file = perCycle("file");
    const double varnoChanging = perCycle("varno-changing"), fileChanging = perCycle("file-changing");
    const auto show = [](const char* label, double library, double baseline, const char* goal) {
        if (library <= 0 || baseline <= 0) {
            Row(label, "skipped: callgrind did not report a count", "", "", "");
            return;
        }
        Row(label, Format("%.0f instructions", library), Format("%.0f instructions", baseline),
            Format("%.2f", library / baseline), goal);
    };
    show(row, varno, file, "<= 0.5");
    show(changingRow, varnoChanging, fileChanging, "<= 1.0");
#endif
}

// B2: the holder unlocks while a waiter in another process is in its wait;
// against flock handing over to a process that waits on a descriptor it
// keeps. Batches of the two take turns, so that both see the same machine.
void HandOver(const Settings& settings) {
    const Text name = test::UniqueName("b2");
    Baseline baseline(test::UniqueName("b2-flock"));
    Peer waiter;
    std::vector<double> latencies, flock;
    const int batches = 10, perBatch = std::max(settings.handovers / batches, 1);
    for (int batch = 0; batch < batches; ++batch) {
        for (int round = 0; round < perBatch; ++round) {
            const VarnoChar* holder = nullptr;
            if (Lock(1, name.c_str(), VARNO_TEXT("holder"), nullptr, &holder) != LockTaken) continue;
            waiter.Send("timed-lock " + ToToken(name) + " waiter");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the waiter is in its wait by now
            const auto unlocked = Clock::now();
            Unlock(1, name.c_str());
            const std::string reply = waiter.Reply();
            if (reply.substr(0, 8) != "00000000") continue;
            const auto taken = Clock::time_point(std::chrono::nanoseconds(std::stoll(reply.substr(9))));
            latencies.push_back(std::chrono::duration<double, std::milli>(taken - unlocked).count());
            waiter.Ask("unlock " + ToToken(name));
        }
        const std::vector<double> more = baseline.FlockHandOvers(perBatch);
        flock.insert(flock.end(), more.begin(), more.end());
    }
    if (latencies.empty()) return;
    if (flock.empty()) {
        Row("B2 hand-over to a waiting process, median", Format("%.3f ms", Median(latencies)), "", "",
            "< 0.2 ms natively");
        Row("B2 hand-over to a waiting process, 99th percentile", Format("%.3f ms", Percentile(latencies, 0.99)), "",
            "", "");
        return;
    }
    const double median = Median(latencies), flockMedian = Median(flock);
    const double tail = Percentile(latencies, 0.99), flockTail = Percentile(flock, 0.99);
    Row("B2 hand-over to a waiting process, median", Format("%.3f ms", median),
        Format("%.3f ms (flock on a kept descriptor)", flockMedian), Format("%.2f", median / flockMedian), "<= 1.2");
    Row("B2 hand-over to a waiting process, 99th percentile", Format("%.3f ms", tail),
        Format("%.3f ms (flock on a kept descriptor)", flockTail), Format("%.2f", tail / flockTail), "");
}

// B3: B1 with few and with many other names recorded. Where the platform
// has room for two stores, cycles on each take turns in one measurement;
// else the few are measured first.
void Fill(int from, int to) {
    // Writes the names from up to but not including to, straight into the store without taking any
    // lock. If the key cannot be had, nothing is written.
    platform::KeyHandle key = nullptr;
    if (platform::CreateUserKey(store::kKeyPath, &key) != platform::kSuccess) return;
    VarnoChar data[store::kValueBytes / sizeof(VarnoChar)]{};
    for (int i = from; i < to; ++i) {
        // The Win32 CleanEnvironment finds these values by the prefix "b3-fill-", so the two must
        // change together.
        const Text other = FromUtf8("b3-fill-" + std::to_string(i));
        platform::SetKeyValue(key, other.c_str(), platform::kTypeString, data, store::kValueBytes);
    }
    platform::CloseKey(key);
}

void StoreScale(const Settings& settings) {
    const Text name = test::UniqueName("b3");
    double few = 0, many = 0;
    // Doubles as the question whether there are two stores; when the answer is yes, store 1 is
    // already selected for the large fill.
    if (UseStore(1)) {
        Fill(0, settings.storeNames);
        UseStore(0);
        Fill(0, 10);
        // Lets the writes of the fill finish first, as they would otherwise compete with the
        // measured cycles.
        SettleStore();
        // Each cycle selects its store itself, because the batches alternate. Both pay for the
        // switch, so it adds the same work to either figure.
        const std::vector<double> medians = MedianMicroseconds(settings, {[&] {
                                                                              UseStore(0);
                                                                              LibraryCycle(name);
                                                                          },
                                                                          [&] {
                                                                              UseStore(1);
                                                                              LibraryCycle(name);
                                                                          }});
        // Leaves the small store selected for the benchmarks that follow.
        UseStore(0);
        few = medians[0];
        many = medians[1];
    } else {
        // With a single store the order is fixed: the few must be measured before the many are
        // added.
        Fill(0, 10);
        few = MedianMicroseconds(settings, {[&] { LibraryCycle(name); }})[0];
        // Starts at 10 because names 0 to 9 are there already, which brings the total to
        // storeNames.
        Fill(10, settings.storeNames);
        SettleStore();
        many = MedianMicroseconds(settings, {[&] { LibraryCycle(name); }})[0];
    }
    Row(("B3 B1 with " + std::to_string(settings.storeNames) + " names recorded, against 10").c_str(),
        Format("%.2f us", many), Format("%.2f us", few), Format("%.2f", many / few), "<= 1.3");
}

// B4: acquisitions per second, processes spinning on names. The library's
// rounds, the lock file's and flock's take turns, so that each sees the
// same machine; each figure is the median round's.
using Spin = Baseline::Spin;

// Returns the whole round, so that its fewest and most turns belong to the same run as its rate.
// Needs at least one round; of 5 it takes the third by rate.
Spin MedianRound(std::vector<Spin> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Spin& a, const Spin& b) { return a.rate < b.rate; });
    return rounds[rounds.size() / 2];
}

Spin SpinPeers(const std::vector<std::unique_ptr<Peer>>& peers, const Text& base, int names, int milliseconds) {
    // Deals the names out in turn: with 16 peers, 16 names give each its own, and 1 name gives all
    // of them "-0". All commands go out before any reply is read, so the peers spin at the same
    // time.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const Text name = base + FromUtf8("-" + std::to_string(i % static_cast<std::size_t>(names)));
        peers[i]->Send("spin " + ToToken(name) + " " + std::to_string(milliseconds));
    }
    Spin spin;
    long turns = 0;
    // Marks "no count yet", since 0 is a count a starved peer can really report.
    spin.fewest = -1;
    for (const auto& peer : peers) {
        // The count follows five characters at the head of the reply.
        const long own = std::stol(peer->Reply().substr(5));
        turns += own;
        spin.fewest = spin.fewest < 0 ? own : std::min(spin.fewest, own);
        spin.most = std::max(spin.most, own);
    }
    spin.rate = turns * 1000.0 / milliseconds;
    return spin;
}

std::string Spread(const Spin& spin) {
    return std::to_string(spin.fewest) + " to " + std::to_string(spin.most) + " turns a process";
}

void Contention(const Settings& settings) {
    struct Case {
        int processes;
        int names;
        int processors;  // 0: all of this process's; else the first so many
    };
    for (const Case& c : {Case{1, 1, 0}, Case{4, 1, 0}, Case{16, 1, 0}, Case{16, 16, 0}, Case{16, 1, 2}, Case{64, 1, 2},
                          Case{16, 1, 6}, Case{64, 1, 6}}) {
        std::string label = "B4 " + std::to_string(c.processes) + " process" + (c.processes > 1 ? "es" : "") + " on " +
                            std::to_string(c.names) + " name" + (c.names > 1 ? "s" : "");
        if (c.processors > 0) {
            label += ", " + std::to_string(c.processors) + " processors (taskset -c 0-" +
                     std::to_string(c.processors - 1) + ")";
            // The peers and the baselines' children are started pinned and
            // inherit it.
            if (!UseProcessors(c.processors)) {
                Row(label.c_str(), "skipped: the processors cannot be chosen here, or there are too few", "", "", "");
                continue;
            }
        }
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < c.processes; ++i) peers.push_back(std::make_unique<Peer>());
        const Text base = test::UniqueName("b4");
        // On one name, against the lock file under the same contention
        // (unpinned only, to keep the run short), and against flock on a
        // file that stays.
        Baseline baseline(base + FromUtf8("-bare"));
        const bool against = c.names == 1 && c.processes > 1;
        const bool againstFile = against && c.processors == 0;
        std::vector<Spin> library, lockFile, kept;
        for (int round = 0; round < settings.spinRounds; ++round) {
            library.push_back(SpinPeers(peers, base, c.names, settings.spinMs));
            if (!against) continue;
            if (againstFile) lockFile.push_back(Spin{baseline.ContendedRate(c.processes, settings.spinMs)});
            kept.push_back(baseline.PersistentFlockRate(c.processes, settings.spinMs));
        }
        peers.clear();
        if (c.processors > 0) UseProcessors(0);
        const Spin rate = MedianRound(library);
        const double bare = againstFile ? MedianRound(lockFile).rate : -1;
        const Spin flock = against ? MedianRound(kept) : Spin{};
        const char* const goal = c.processes == 16 && c.processors != 2 ? ">= 1" : "";
        if (bare > 0) {
            Row(label.c_str(), Format("%.0f acquisitions/s", rate.rate),
                Format("%.0f acquisitions/s (lock file)", bare), Format("%.2f", rate.rate / bare), goal);
        }
        // Each process's fewest and most turns beside the rates: flock's
        // rate is that of one process at a time once no processor is idle.
        if (flock.rate > 0) {
            const auto spread = [](const Spin& spin) {
                return Spread(spin) + Format(", most/fewest %.2f",
                                             spin.fewest > 0
                                                 ? static_cast<double>(spin.most) / static_cast<double>(spin.fewest)
                                                 : 0.0);
            };
            Row((label + ", against flock on a persistent file").c_str(),
                Format("%.0f acquisitions/s", rate.rate) + " (" + spread(rate) + ")",
                Format("%.0f acquisitions/s", flock.rate) + " (flock; " + spread(flock) + ")",
                Format("%.2f", rate.rate / flock.rate), goal);
        }
        if (bare <= 0 && flock.rate <= 0) Row(label.c_str(), Format("%.0f acquisitions/s", rate.rate), "", "", "");
    }
}

// B5: fairness. 16 processes take turns on one name, each holding it 2 ms and
// pausing 2 ms: the turns of the luckiest over the unluckiest, and the
// answers "held elsewhere" after a full wait, against flock on a persistent
// file in the same loop.
void Fairness(const Settings& settings) {
    // Both loops use this one name without meeting: the library locks the name, flock a file
    // derived from it.
    Baseline baseline(test::UniqueName("b5"));
    // Holding for 2 ms leaves room for at most 2500 turns in 5000 ms, about 156 for each of the 16
    // processes.
    const Baseline::Turns library = baseline.TakeTurns(16, settings.turnsMs, 2, 2, false);
    if (library.most == 0) return;  // no such loop on this platform
    const Baseline::Turns flock = baseline.TakeTurns(16, settings.turnsMs, 2, 2, true);
    const auto ratio = [](const Baseline::Turns& turns) {
        // 120 turns against 100 give 1.2. A process that got no turn at all would mean dividing by
        // zero, so a huge ratio stands in and plainly misses the goal.
        return turns.fewest > 0 ? static_cast<double>(turns.most) / static_cast<double>(turns.fewest) : 1e9;
    };
    // The ratio column divides the library's spread by flock's, while the goal applies to the
    // library's own figure.
    Row("B5 16 processes taking turns (2 ms held, 2 ms pause): most/fewest turns",
        Format("%.2f", ratio(library)) + " (" + std::to_string(library.fewest) + " to " + std::to_string(library.most) +
            ")",
        Format("%.2f", ratio(flock)) + " (" + std::to_string(flock.fewest) + " to " + std::to_string(flock.most) +
            ", flock on a persistent file)",
        Format("%.2f", ratio(library) / ratio(flock)), "<= 1.5 (VARNO alone)");
    Row("B5 the same: answers \"held elsewhere\", worst wait",
        std::to_string(library.held) + Format(", %.0f ms", library.worstWaitMs),
        Format("%.0f ms (flock)", flock.worstWaitMs), "", "0 held");
}

// Memory: the library's static state, and what taking 64 locks adds.
// B6: B1 in a namespace where 100,000 names are held (by 100 processes of
// 1,000 each, through the platform's named mutexes, which a Lock's limit of
// 64 a process does not bound), against an empty namespace, their cycles
// taking turns within one measurement. The names made within a minute are
// held (the row says how many).
// Natively only: under Windows the kernel's namespace is what is measured.
void HeldScale([[maybe_unused]] const Settings& settings) {
#if !defined(_WIN32)
    const char* current = getenv("VARNO_NAMESPACE");
    if (current == nullptr) return;
    const std::string empty = std::string(current) + "-empty";
    const std::string full = std::string(current) + "-held";
    const int processes = settings.heldNames / 1000;
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    std::vector<pid_t> holders;
    for (int number = 0; number < processes; ++number) {
        const pid_t child = fork();
        if (child == 0) {
            close(release[1]);
            setenv("VARNO_NAMESPACE", full.c_str(), 1);
            // Tried again while the namespace is too busy to answer within
            // a call's wait, as it is while thousands of names are made at once.
            bool made = true;
            const auto giveUp = Clock::now() + std::chrono::seconds(60);
            for (int i = 0; i < 1000 && made; ++i) {
                const Text name = FromUtf8("held-" + std::to_string(number) + "-" + std::to_string(i));
                made = false;
                while (!made && Clock::now() < giveUp) made = platform::CreateNamedMutex(name.c_str()).handle != nullptr;
            }
            char byte = made ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            _exit(read(release[0], &byte, 1) == 0 ? 0 : 1);
        }
        holders.push_back(child);
    }
    close(release[0]);
    int made = 0;
    for (int number = 0; number < processes; ++number) {
        char byte = 0;
        if (read(ready[0], &byte, 1) == 1 && byte == 'y') ++made;
    }
    const Text name = test::UniqueName("b6");
    // Fewer cycles a batch than B1's: a cycle among many held names can take
    // milliseconds.
    Settings few = settings;
    few.repeats = std::min(settings.repeats, 7);
    few.cycles = std::max(settings.cycles / 40, 5);
    const std::vector<double> medians = MedianMicroseconds(
        few, {[&] {
                       setenv("VARNO_NAMESPACE", full.c_str(), 1);
                       LibraryCycle(name);
                   },
                   [&] {
                       setenv("VARNO_NAMESPACE", empty.c_str(), 1);
                       LibraryCycle(name);
                   }});
    setenv("VARNO_NAMESPACE", current, 1);
    close(release[1]);
    for (pid_t child : holders) waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    Row(("B6 B1 with " + std::to_string(made * 1000) + " names held, against an empty namespace").c_str(),
        Format("%.2f us", medians[0]), Format("%.2f us", medians[1]), Format("%.2f", medians[0] / medians[1]),
        "<= 1.2");
#endif
}

// Memory: the library's static state, and what taking 64 locks adds.
void Memory() {
    const std::size_t staticBytes = LibraryStaticBytes();
    // Read before the first Lock. The growth measured from here also includes the 64 names kept in
    // the vector.
    const std::size_t before = ResidentBytes();
    std::vector<Text> names;
    for (int i = 0; i < 64; ++i) {
        names.push_back(test::UniqueName("mem"));
        const VarnoChar* holder = nullptr;
        Lock(1, names.back().c_str(), VARNO_TEXT("bench owner"), nullptr, &holder);
    }
    // Taken while all 64 locks are still held; the names are kept so that each can be unlocked
    // afterwards.
    const std::size_t holding = ResidentBytes();
    const std::size_t peak = PeakResidentBytes();
    for (const Text& name : names) Unlock(1, name.c_str());
    Row("Memory: the library's static state (.data + .bss)", Format("%.0f bytes", static_cast<double>(staticBytes)), "",
        "", "");
    // The sizes are unsigned, so a resident size that shrank is shown as 0 instead of wrapping to
    // a huge number.
    Row("Memory: resident growth while holding 64 locks",
        Format("%.0f KiB", static_cast<double>(holding > before ? holding - before : 0) / 1024), "", "", "");
    Row("Memory: peak resident size of this process then", Format("%.0f KiB", static_cast<double>(peak) / 1024), "", "",
        "");
}

}  // namespace
}  // namespace varno::bench

int main(int argc, char** argv) {
    using namespace varno::bench;
    Settings settings;
    if (argc == 4 && std::strcmp(argv[1], "--cycles") == 0) return CountedCycles(argv[2], std::atol(argv[3]));
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            settings = Settings{5, 200, 30, 2000, 500, 3, 1500, 20000, 300};
        } else {
            only.push_back(argv[i]);
        }
    }
    const auto chosen = [&](const char* name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    if (!PrepareEnvironment()) return 70;
    std::printf("%s\n\n", MachineDescription().c_str());
    std::printf("| Benchmark | VARNO | Baseline | Ratio | Goal |\n|---|---|---|---|---|\n");
    std::fflush(stdout);
    const std::pair<const char*, std::function<void()>> benchmarks[] = {
        {"Memory", [] { Memory(); }},
        {"B1", [&] { UncontendedCycle(settings); }},
        {"Instructions", [&] { Instructions(settings); }},
        {"B2", [&] { HandOver(settings); }},
        {"B3", [&] { StoreScale(settings); }},
        {"B4", [&] { Contention(settings); }},
        {"B5", [&] { Fairness(settings); }},
        {"B6", [&] { HeldScale(settings); }},
    };
    for (const auto& [name, run] : benchmarks) {
        if (!chosen(name)) continue;
        run();
        std::fflush(stdout);
    }
    CleanEnvironment();
    return 0;
}
