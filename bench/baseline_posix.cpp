/*
 * Runs hand-written lock file cycles, flock loops and the library's own Lock, alone or in forked
 * children, and sets up the folders and processors the benchmarks use on Linux. PrepareEnvironment
 * has to come first: it points the environment at fresh folders, and a Baseline takes its path
 * from there when it is built. The loops that run for a set time share one pattern: children
 * inherit a pipe and a deadline, count on their own, send one fixed-size record and exit, and the
 * parent combines the records.
 */
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/baseline.h"
#include "platform/platform.h"
#include "varno.h"

namespace varno::bench {
namespace {

// Both are set by PrepareEnvironment and removed by CleanEnvironment. UseStore builds its paths
// from benchHome.
std::string benchHome;
std::string runtimeHome;

// Finds the first line that starts with field and turns its kB figure into bytes: "VmRSS:    5120
// kB" gives 5120 * 1024 = 5242880. stoul skips the blanks before the number and stops at the unit.
// The field must include its colon.
std::size_t StatusField(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
    }
    // No such line, or no /proc to read: the caller sees 0 bytes.
    return 0;
}

}  // namespace

const char* const Baseline::kDescription = "lock file: open, flock, write the owner, close, unlink";
const char* const Baseline::kGoal = "<= 1";
const char* const Baseline::kChangingDescription = "lock file writing a changed owner";
const char* const Baseline::kChangingGoal = "<= 1.0";
const char* const Baseline::kPersistentDescription = "lock file that stays: open, flock, write the owner, close";
const char* const Baseline::kPersistentChangingDescription = "lock file that stays, writing a changed owner";

// The path is settled here, so changing XDG_RUNTIME_DIR later does not move the file. The
// multi-process flock loops add a suffix of their own to it and so never touch the file of the
// plain cycles.
Baseline::Baseline(const test::Text& name) : name_(name) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");  // set by PrepareEnvironment
    path_ = std::string(runtime != nullptr ? runtime : "/tmp") + "/" + test::ToUtf8(name) + ".lock";
}

Baseline::~Baseline() = default;

// Unlinking at the end makes the next cycle create the file again, which is what sets this apart
// from PersistentCycle. No explicit unlock is needed: the descriptor is the only one for this
// open, so closing it drops the lock.
void Baseline::Cycle() {
    static constexpr char kOwner[] = "bench owner";
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
    // The terminating null stays out of the file: 11 bytes are written.
    if (::write(fd, kOwner, sizeof kOwner - 1) < 0) return;
    ::close(fd);
    ::unlink(path_.c_str());
}

// Children of this process, each repeating the lock file's cycle until the
// time is up; they report their counts through a pipe.
double Baseline::ContendedRate(int processes, int milliseconds) {
    int counts[2];
    if (::pipe(counts) != 0) return -1;
    // Fixed before the first fork so that all children stop at the same moment, however late each
    // one starts. The steady clock reads the same in every process of the machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            long turns = 0;
            while (std::chrono::steady_clock::now() < end) {
                Cycle();
                ++turns;
            }
            // _exit leaves without running the parent's exit handlers or flushing its copied stdio
            // buffers a second time. A record this small goes into the pipe whole, so the
            // children's counts cannot mix.
            _exit(::write(counts[1], &turns, sizeof turns) == sizeof turns ? 0 : 1);
        }
        if (child > 0) children.push_back(child);
    }
    ::close(counts[1]);
    // The parent has closed its own write end by now, so read reports end of file once the last
    // child has exited. With that end open the loop would never finish.
    long total = 0, turns = 0;
    while (::read(counts[0], &turns, sizeof turns) == sizeof turns) total += turns;
    ::close(counts[0]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    // Turns of all children scaled to a second: 10000 turns in 500 ms give 20000.
    return static_cast<double>(total) * 1000.0 / milliseconds;
}

namespace {

// What one child sends back. It crosses the pipe as raw bytes, so it must stay free of pointers
// and of members that own memory.
struct Report {
    long turns = 0;
    long held = 0;
    double worstWaitMs = 0;
};

// Children of this process, each running body until end and reporting
// through a pipe; the reports once all have ended.
std::vector<Report> InChildren(int processes, const std::function<Report(std::chrono::steady_clock::time_point)>& body,
                               int milliseconds) {
    int reports[2];
    if (::pipe(reports) != 0) return {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            const Report report = body(end);
            _exit(::write(reports[1], &report, sizeof report) == sizeof report ? 0 : 1);
        }
        if (child > 0) children.push_back(child);
    }
    ::close(reports[1]);
    std::vector<Report> all;
    Report report;
    while (::read(reports[0], &report, sizeof report) == sizeof report) all.push_back(report);
    ::close(reports[0]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    return all;
}

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

// Each child opens the file for itself, since flock belongs to the open file description: one
// descriptor inherited from the parent would let all of them hold the lock together. The parent
// creates the file beforehand because the children open it without O_CREAT.
Baseline::Spin Baseline::PersistentFlockRate(int processes, int milliseconds) {
    const std::string path = path_ + ".kept";
    ::close(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const std::vector<Report> reports = InChildren(
        processes,
        [&](std::chrono::steady_clock::time_point end) {
            Report report;
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            while (std::chrono::steady_clock::now() < end) {
                ::flock(fd, LOCK_EX);
                ::flock(fd, LOCK_UN);
                ++report.turns;
            }
            return report;
        },
        milliseconds);
    ::unlink(path.c_str());
    Spin spin;
    // The rate is still -1 here, which marks the figure as not measured.
    if (reports.empty()) return spin;
    long total = 0;
    // Starts from a real count; the default 0 would win every min below.
    spin.fewest = reports[0].turns;
    for (const Report& report : reports) {
        total += report.turns;
        spin.fewest = std::min(spin.fewest, report.turns);
        spin.most = std::max(spin.most, report.turns);
    }
    spin.rate = static_cast<double>(total) * 1000.0 / milliseconds;
    return spin;
}

// The parameter hides the system call of the same name, so the call is written ::flock throughout.
// With flock false the children go through Lock and Unlock on name_ and no file is made.
Baseline::Turns Baseline::TakeTurns(int processes, int milliseconds, int holdMs, int pauseMs, bool flock) {
    const std::string path = path_ + ".turns";
    if (flock) ::close(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const std::vector<Report> reports = InChildren(
        processes,
        [&](std::chrono::steady_clock::time_point end) {
            Report report;
            const int fd = flock ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
            // The deadline is looked at only between turns, so a child can run past it by one
            // wait, one hold and one pause.
            while (std::chrono::steady_clock::now() < end) {
                const auto asked = std::chrono::steady_clock::now();
                bool taken = false;
                if (flock) {
                    taken = ::flock(fd, LOCK_EX) == 0;
                } else {
                    const VarnoChar* holder = nullptr;
                    const std::uint32_t code = Lock(1, name_.c_str(), VARNO_TEXT("bench turns"), nullptr, &holder);
                    taken = code == LockTaken;
                    if (code == LockHeldElsewhere) ++report.held;
                }
                // Taken before the hold, so it covers the wait alone. Attempts that end without
                // the lock count too, which lets a full timed-out wait show up as the worst one.
                const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - asked;
                report.worstWaitMs = std::max(report.worstWaitMs, waited.count());
                if (taken) {
                    SleepMs(holdMs);
                    if (flock) {
                        ::flock(fd, LOCK_UN);
                    } else {
                        Unlock(1, name_.c_str());
                    }
                    ++report.turns;
                }
                // Also after a failed attempt, so a child that was refused does not ask again at
                // once.
                SleepMs(pauseMs);
            }
            return report;
        },
        milliseconds);
    if (flock) ::unlink(path.c_str());
    Turns turns;
    if (reports.empty()) return turns;
    turns.fewest = reports[0].turns;
    for (const Report& report : reports) {
        turns.fewest = std::min(turns.fewest, report.turns);
        turns.most = std::max(turns.most, report.turns);
        turns.held += report.held;
        turns.worstWaitMs = std::max(turns.worstWaitMs, report.worstWaitMs);
    }
    return turns;
}

void Baseline::ChangingOwnerCycle() {
    static constexpr char kOwners[2][14] = {"bench owner 1", "bench owner 2"};
    // The owners alternate from call to call. turn_ may wrap round: its range is even, so the
    // alternation carries on.
    const char* owner = kOwners[turn_++ % 2];
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
    // Both owners have the same length, 13 characters and a null in the array of 14, so the size
    // of the first serves for either.
    if (::write(fd, owner, sizeof kOwners[0] - 1) < 0) return;
    ::close(fd);
    ::unlink(path_.c_str());
}

// The owner goes at the start of the file; both owners are as long, so the
// file never needs truncating.
void Baseline::PersistentCycle() {
    static constexpr char kOwner[] = "bench owner";
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
    if (::write(fd, kOwner, sizeof kOwner - 1) < 0) return;
    ::close(fd);
}

// Shares turn_ with ChangingOwnerCycle, so an object used for only one of them sees strict
// alternation.
void Baseline::PersistentChangingCycle() {
    static constexpr char kOwners[2][14] = {"bench owner 1", "bench owner 2"};
    const char* owner = kOwners[turn_++ % 2];
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
    if (::write(fd, owner, sizeof kOwners[0] - 1) < 0) return;
    ::close(fd);
}

// A child opens the file itself (a descriptor inherited across fork would
// share the parent's lock) and keeps it; for every round the parent holds
// the lock, lets the child wait in flock long enough to sleep, and unlocks.
// The child answers with the steady clock when its flock returned, which
// is the same clock in both processes.
std::vector<double> Baseline::FlockHandOvers(int rounds) {
    using Clock = std::chrono::steady_clock;
    const std::string path = path_ + ".handover";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int go[2], taken[2];
    if (fd < 0 || ::pipe(go) != 0 || ::pipe(taken) != 0) return {};
    // The child also inherits fd, which shares the parent's lock. That does not keep the lock
    // alive, because the parent lets go with an explicit LOCK_UN, and this works whatever copies
    // are open.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        ::close(taken[0]);
        const int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        char byte = 0;
        // Ends when the parent closes its end of go. The child had to close its own copy of that
        // end first, or this read would never see end of file.
        while (own >= 0 && ::read(go[0], &byte, 1) == 1) {
            ::flock(own, LOCK_EX);
            const long long now =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            ::flock(own, LOCK_UN);
            // Sent after the unlock, so the lock is free again when the parent starts the next
            // round.
            if (::write(taken[1], &now, sizeof now) != sizeof now) break;
        }
        _exit(0);
    }
    ::close(go[0]);
    ::close(taken[1]);
    std::vector<double> latencies;
    for (int round = 0; child > 0 && round < rounds; ++round) {
        ::flock(fd, LOCK_EX);
        const char byte = 'g';
        // Sent only once the parent has the lock, so the child is bound to find it taken.
        if (::write(go[1], &byte, 1) != 1) break;
        SleepMs(20);  // the child is in its wait by now
        // Read just before the unlock, so the latency includes that call: unlocked at 5000000 ns
        // and taken at 5080000 ns gives 0.08 ms.
        const auto unlocked = Clock::now();
        ::flock(fd, LOCK_UN);
        long long nanoseconds = 0;
        if (::read(taken[0], &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) break;
        const auto at = Clock::time_point(std::chrono::nanoseconds(nanoseconds));
        latencies.push_back(std::chrono::duration<double, std::milli>(at - unlocked).count());
    }
    ::close(go[1]);
    ::close(taken[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::close(fd);
    ::unlink(path.c_str());
    return latencies;
}

bool UseProcessors(int count) {
    // The processors held before any narrowing, saved on the first call and never overwritten, so
    // that 0 restores them after any number of changes.
    static cpu_set_t original;
    static bool saved = false;
    if (!saved) {
        if (::sched_getaffinity(0, sizeof original, &original) != 0) return false;
        saved = true;
    }
    if (count == 0) return ::sched_setaffinity(0, sizeof original, &original) == 0;
    // The first test keeps every index below within what a cpu_set_t can hold.
    if (count > CPU_SETSIZE || ::sysconf(_SC_NPROCESSORS_ONLN) < count) return false;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &chosen);
    return ::sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

// Two releases, as in the Win32 version, where creating with ownership and the wait each add one
// to the hold count.
void Baseline::MutexCycle() {
    const platform::CreatedMutex created = platform::CreateNamedMutex(name_.c_str());
    platform::WaitForMutex(created.handle, 2000);
    platform::ReleaseMutexOnce(created.handle);
    platform::ReleaseMutexOnce(created.handle);
    platform::CloseMutex(created.handle);
}

// The namespace on a memory file system, as a login's runtime folder is;
// the store on disk, as a home folder is.
bool PrepareEnvironment() {
    // Arrays rather than pointers to literals, because mkdtemp writes the name it chose over the
    // X's.
    char runtimeFolder[] = "/dev/shm/varno-bench-XXXXXX";
    char folder[] = "/tmp/varno-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    benchHome = folder;
    if (mkdtemp(runtimeFolder) != nullptr) {
        runtimeHome = runtimeFolder;
    } else {
        // Without /dev/shm the namespace moves under benchHome, and the cycles then run on
        // whatever file system /tmp is.
        runtimeHome = benchHome + "/runtime";
        if (mkdir(runtimeHome.c_str(), 0700) != 0) return false;
    }
    const std::string& runtime = runtimeHome;
    const std::string config = benchHome + "/config";
    if (mkdir(config.c_str(), 0700) != 0) return false;
    const std::string home = benchHome + "/home";
    if (mkdir(home.c_str(), 0700) != 0) return false;
    // The peers keep to the folders of the test run named here rather than
    // making a run of their own, so they share the benchmark's namespace.
    setenv("VARNO_TEST_ROOT", benchHome.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("VARNO_NAMESPACE", (runtime + "/varno").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    return true;
}

bool UseStore(int which) {
    // Built on the first call and kept, so PrepareEnvironment must have set benchHome by then.
    // Store 0 is the folder it already made.
    static const std::string stores[2] = {benchHome + "/config", benchHome + "/config-many"};
    // Fails harmlessly from the second call on, when the folder exists.
    mkdir(stores[1].c_str(), 0700);
    return setenv("XDG_CONFIG_HOME", stores[which].c_str(), 1) == 0;
}

// Flushes every file system, not just the store's; on Linux the call returns after the writing is
// done.
void SettleStore() { sync(); }

// Errors go into the code instead of being thrown. When runtimeHome lies inside benchHome it is
// already gone at the second call, which is no error.
void CleanEnvironment() {
    std::error_code ignored;
    std::filesystem::remove_all(benchHome, ignored);
    std::filesystem::remove_all(runtimeHome, ignored);
}

std::string MachineDescription() {
    utsname name{};
    uname(&name);
    std::string model = "unknown processor";
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first processor stands for all, and a
            // machine without such a line keeps the default text.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return "libvarno.so natively: " + std::string(name.sysname) + " " + name.release + " " + name.machine + ", " +
           model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processors";
}

// The writable sections of the loaded library's file.
std::size_t LibraryStaticBytes() {
    // The address of Lock leads to the file it was loaded from, wherever that is installed.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Lock), &info) == 0) return 0;
    std::ifstream file(info.dli_fname, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr)) return 0;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    // Section names are offsets into this string table, which is itself a section that the header
    // points to.
    const char* names = image.data() + sections[header->e_shstrndx].sh_offset;
    std::size_t bytes = 0;
    for (int i = 0; i < header->e_shnum; ++i) {
        const std::string section = names + sections[i].sh_name;
        if (section == ".data" || section == ".bss" || section == ".tbss" || section == ".tdata") {
            // sh_size is the size in memory, so .bss counts although it takes no room in the file.
            // The two thread-local sections count once, not once a thread.
            bytes += sections[i].sh_size;
        }
    }
    return bytes;
}

std::size_t ResidentBytes() { return StatusField("VmRSS:"); }
// The high-water mark of the whole process so far, so it also covers what ran before the caller.
std::size_t PeakResidentBytes() { return StatusField("VmHWM:"); }

}  // namespace varno::bench
