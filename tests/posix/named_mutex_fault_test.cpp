// The named mutexes' system calls made to fail, one at a time, under Lock
// and Unlock: every outcome is a clear code, and nothing is left that the
// next Lock would trip over.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/object_table.h"
#include "platform/posix/system_calls.h"
#include "support/fault.h"
#include "support/isolation.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;
using platform::posix::SystemCalls;

fs::path NamespaceFolder() { return getenv("VARNO_NAMESPACE"); }

// A namespace folder of its own for the life of the object, which no
// object has been made in: the next call makes the object table.
class FreshNamespace {
public:
    FreshNamespace() : previous_(NamespaceFolder()) {
        const fs::path root = RunRoot().empty() ? fs::temp_directory_path() : RunRoot();
        folder_ = root / ToUtf8(UniqueName("namespace"));
        setenv("VARNO_NAMESPACE", folder_.c_str(), 1);
    }
    ~FreshNamespace() {
        setenv("VARNO_NAMESPACE", previous_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    FreshNamespace(const FreshNamespace&) = delete;
    FreshNamespace& operator=(const FreshNamespace&) = delete;

    const fs::path& folder() const { return folder_; }
    // What is in the folder: the table and its claims file, once made, and
    // nothing else.
    bool HoldsAtMostTheTable() const {
        if (!fs::exists(folder_)) return true;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            const fs::path name = entry.path().filename();
            if ((name != platform::posix::kTableFileName && name != platform::posix::kClaimsFileName) ||
                !entry.is_regular_file()) {
                return false;
            }
        }
        return true;
    }

private:
    fs::path previous_;
    fs::path folder_;
};

// Temporary names in the namespace that this test program left; those of
// processes of earlier runs, which a kill may have left, are not its own.
std::vector<std::string> Temporaries() {
    static const std::string mine = ".new-" + std::to_string(getpid()) + "-";
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(NamespaceFolder())) {
        const std::string fileName = entry.path().filename().string();
        if (fileName.rfind(mine, 0) == 0) found.push_back(fileName);
    }
    return found;
}

// One system call of the table, made to fail at one occurrence while fn runs.
struct Call {
    const char* name;
    std::vector<int> errors;
    // Runs fn with the call failing at occurrence `skip` (counting from 0),
    // or, with error 0, only counts the occurrences; returns how often the
    // call was made.
    std::function<int(int error, int skip, const std::function<void()>& fn)> run;
};

template <auto Member>
Call MakeCall(const char* name, std::vector<int> errors) {
    return {name, std::move(errors), [](int error, int skip, const std::function<void()>& fn) {
                ScopedFault<Member> fault(error == 0 ? EIO : error, error == 0 ? 1 << 30 : skip, 1);
                fn();
                return fault.calls();
            }};
}

std::vector<Call> MutexCalls() {
    return {
        MakeCall<&SystemCalls::openat>("openat", {EMFILE, ENOSPC, EIO, EINTR}),
        MakeCall<&SystemCalls::close>("close", {EIO, EINTR}),
        MakeCall<&SystemCalls::fstat>("fstat", {EIO}),
        MakeCall<&SystemCalls::fstatat>("fstatat", {EIO, ENOMEM}),
        MakeCall<&SystemCalls::mkdirat>("mkdirat", {ENOSPC, EIO}),
        MakeCall<&SystemCalls::lockRange>("lockRange", {EINTR, ENOLCK, EIO}),
        MakeCall<&SystemCalls::futimens>("futimens", {EPERM}),
        MakeCall<&SystemCalls::pread>("pread", {EIO, EINTR}),
        MakeCall<&SystemCalls::pwrite>("pwrite", {ENOSPC, EIO}),
        MakeCall<&SystemCalls::fallocate>("fallocate", {ENOSPC, EIO, EINTR, EOPNOTSUPP}),
        MakeCall<&SystemCalls::mmap>("mmap", {ENOMEM, EAGAIN}),
        MakeCall<&SystemCalls::munmap>("munmap", {EINVAL}),
        MakeCall<&SystemCalls::linkat>("linkat", {ENOSPC, EIO, EMLINK}),
        MakeCall<&SystemCalls::unlinkat>("unlinkat", {EIO, EBUSY}),
        MakeCall<&SystemCalls::fcntl>("fcntl", {EMFILE}),
    };
}

enum class Phase { Lock, Unlock };
enum class Setting { Absent, KeptOpenElsewhere };

// A fresh lock name, recorded as "old", and, for KeptOpenElsewhere, a
// handle to its object held by another process.
struct Row {
    Text name;
    std::unique_ptr<Peer> keeper;

    Row(Setting setting, int number) : name(UniqueName("fault-" + std::to_string(number))) {
        EXPECT_EQ(TimedLock(name, "old").code, LockTaken);
        if (setting == Setting::KeptOpenElsewhere) {
            keeper = std::make_unique<Peer>();
            EXPECT_EQ(keeper->Ask("open " + ToToken(name)), "ok");
        }
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    }
};

std::string Describe(Phase phase, Setting setting, const char* call, int error, int occurrence) {
    return std::string(phase == Phase::Lock ? "Lock" : "Unlock") +
           (setting == Setting::Absent ? " of a name nobody has open, " : " of a name kept open elsewhere, ") + call +
           " failing with " + strerrordesc_np(error) + " at occurrence " + std::to_string(occurrence);
}

// The checks after a row, with every call real again.
void ExpectCleanAfter(Row& row, Phase phase, std::uint32_t code, Peer& checker) {
    // Whole names only; and a holder that could not record its own name
    // leaves none rather than the previous holder's, which a contender would
    // be handed as the holder.
    const std::string recorded = ToUtf8(RecordedHolder(row.name));
    EXPECT_TRUE(recorded == "old" || recorded == "new" || recorded.empty()) << recorded;
    if (phase == Phase::Lock && code == LockTaken) {
        EXPECT_NE(recorded, "old");
    }
    if (phase == Phase::Lock) {
        ASSERT_TRUE(code == LockTaken || code == ErrorCreateFailed) << std::hex << code;
        // Reported taken means held; refused means nothing is held.
        EXPECT_EQ(platform::InspectNamedMutex(row.name.c_str()) == platform::MutexState::Held, code == LockTaken);
        EXPECT_EQ(TimedUnlock(row.name).code, Unlocked);
    } else {
        ASSERT_EQ(code, Unlocked) << std::hex << code;
        EXPECT_NE(platform::InspectNamedMutex(row.name.c_str()), platform::MutexState::Held);
    }
    // Nothing left for the next Lock to trip over: another process takes
    // the lock at once, and what it leaves is only what the keeper holds.
    const Answer next = PeerLock(checker, row.name, "next");
    EXPECT_EQ(next.code, LockTaken);
    EXPECT_LT(next.elapsedMs, kAtOnceMs);
    EXPECT_EQ(PeerUnlock(checker, row.name).code, Unlocked);
    EXPECT_EQ(platform::InspectNamedMutex(row.name.c_str()) != platform::MutexState::Absent, row.keeper != nullptr);
    EXPECT_TRUE(Temporaries().empty()) << Temporaries().front();
}

TEST(Faults, EachMutexCallOfLockAndUnlockFailingInTurnLeavesAClearState) {
    Peer checker;
    int number = 0;
    int rows = 0;
    for (const Call& call : MutexCalls()) {
        for (Phase phase : {Phase::Lock, Phase::Unlock}) {
            for (Setting setting : {Setting::Absent, Setting::KeptOpenElsewhere}) {
                // How often the call is made in this phase, counted on a run
                // of its own.
                int occurrences = 0;
                {
                    Row row(setting, ++number);
                    if (phase == Phase::Lock) {
                        occurrences = call.run(0, 0, [&] { Lock(1, row.name.c_str(), u"new", nullptr, nullptr); });
                        Unlock(1, row.name.c_str());
                    } else {
                        Lock(1, row.name.c_str(), u"new", nullptr, nullptr);
                        occurrences = call.run(0, 0, [&] { Unlock(1, row.name.c_str()); });
                    }
                }
                for (int error : call.errors) {
                    for (int occurrence = 0; occurrence < occurrences; ++occurrence) {
                        SCOPED_TRACE(Describe(phase, setting, call.name, error, occurrence));
                        Row row(setting, ++number);
                        std::uint32_t code = 0;
                        if (phase == Phase::Lock) {
                            call.run(error, occurrence,
                                     [&] { code = Lock(1, row.name.c_str(), u"new", nullptr, nullptr); });
                        } else {
                            ASSERT_EQ(Lock(1, row.name.c_str(), u"new", nullptr, nullptr), LockTaken);
                            call.run(error, occurrence, [&] { code = Unlock(1, row.name.c_str()); });
                        }
                        ExpectCleanAfter(row, phase, code, checker);
                        ++rows;
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
    RecordProperty("rows", rows);
    EXPECT_GT(rows, 0);
}

// The same for the calls that make the object table, which the first Lock
// in a namespace does: the lock is taken and held, or refused and nothing is
// held; either way the next Lock takes it at once and the folder holds the
// table and its claims file alone.
TEST(Faults, EachCallMakingTheObjectTableFailingInTurnLeavesAClearState) {
    int rows = 0;
    for (const Call& call : MutexCalls()) {
        int occurrences = 0;
        {
            FreshNamespace space;
            const Text name = UniqueName("table");
            occurrences = call.run(0, 0, [&] { Lock(1, name.c_str(), u"new", nullptr, nullptr); });
            Unlock(1, name.c_str());
        }
        for (int error : call.errors) {
            for (int occurrence = 0; occurrence < occurrences; ++occurrence) {
                SCOPED_TRACE(std::string(call.name) + " failing with " + strerrordesc_np(error) + " at occurrence " +
                             std::to_string(occurrence));
                FreshNamespace space;
                const Text name = UniqueName("table");
                std::uint32_t code = 0;
                call.run(error, occurrence, [&] { code = Lock(1, name.c_str(), u"new", nullptr, nullptr); });
                ASSERT_TRUE(code == LockTaken || code == ErrorCreateFailed) << std::hex << code;
                EXPECT_EQ(platform::InspectNamedMutex(name.c_str()) == platform::MutexState::Held, code == LockTaken);
                EXPECT_EQ(TimedUnlock(name).code, Unlocked);
                const Answer next = TimedLock(name, "next");
                EXPECT_EQ(next.code, LockTaken);
                EXPECT_LT(next.elapsedMs, kAtOnceMs);
                EXPECT_EQ(TimedUnlock(name).code, Unlocked);
                EXPECT_TRUE(space.HoldsAtMostTheTable());
                ++rows;
                if (HasFatalFailure()) return;
            }
        }
    }
    RecordProperty("rows", rows);
    EXPECT_GT(rows, 0);
}

// A segment's worth of objects in the namespace, held by children of fork
// (each keeps at most 1,024 handles) until the object ends: the next new
// object grows the table.
class FullSegment {
public:
    FullSegment() {
        constexpr std::size_t kChildren = 4;
        constexpr std::size_t kEach = platform::posix::kSegmentSlots / kChildren;
        if (pipe2(ready_, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        for (std::size_t child = 0; child < kChildren; ++child) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(release_[1]);
                bool made = true;
                for (std::size_t i = 0; i < kEach && made; ++i) {
                    // Short names, so that the slots run out before the room for names.
                    const Text name = FromUtf8("s" + std::to_string(child) + "-" + std::to_string(i));
                    const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
                    made = created.handle != nullptr && platform::ReleaseMutexOnce(created.handle);
                }
                char byte = 0;
                _exit(write(ready_[1], made ? "y" : "n", 1) == 1 && read(release_[0], &byte, 1) == 0 ? 0 : 1);
            }
            children_.push_back(pid);
        }
        for (std::size_t child = 0; child < kChildren; ++child) {
            char byte = 0;
            full_ = read(ready_[0], &byte, 1) == 1 && byte == 'y' && (child == 0 || full_);
        }
    }
    ~FullSegment() {
        close(release_[1]);
        for (const pid_t child : children_) waitpid(child, nullptr, 0);
        for (int fd : {ready_[0], ready_[1], release_[0]}) close(fd);
    }
    FullSegment(const FullSegment&) = delete;
    FullSegment& operator=(const FullSegment&) = delete;

    bool full() const { return full_; }

private:
    int ready_[2];
    int release_[2];
    std::vector<pid_t> children_;
    bool full_ = false;
};

// The table's size and the segments its header counts, as its file has them.
std::pair<std::uint64_t, std::uint32_t> TableSizeAndSegments(const fs::path& table) {
    std::uint32_t header[6]{};
    std::ifstream(table, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
    return {fs::file_size(table), header[5]};
}

// The same for the calls of a Lock that grows the table past a full
// segment: the lock is taken and held, or refused and nothing is held, the
// file is a whole number of segments that the header counts (or one more,
// which the next growth gives its blocks again), and the next Lock, growing
// the table if it has yet to, takes its lock at once.
TEST(Faults, EachCallGrowingTheTableFailingInTurnLeavesAClearState) {
    int rows = 0;
    for (const Call& call : MutexCalls()) {
        int occurrences = 0;
        {
            FreshNamespace space;
            FullSegment full;
            ASSERT_TRUE(full.full());
            const Text name = UniqueName("grow");
            occurrences = call.run(0, 0, [&] { Lock(1, name.c_str(), u"new", nullptr, nullptr); });
            Unlock(1, name.c_str());
            ASSERT_EQ(TableSizeAndSegments(space.folder() / platform::posix::kTableFileName).second, 2u);
        }
        for (int error : call.errors) {
            for (int occurrence = 0; occurrence < occurrences; ++occurrence) {
                SCOPED_TRACE(std::string(call.name) + " failing with " + strerrordesc_np(error) + " at occurrence " +
                             std::to_string(occurrence));
                FreshNamespace space;
                FullSegment full;
                ASSERT_TRUE(full.full());
                const Text name = UniqueName("grow");
                std::uint32_t code = 0;
                call.run(error, occurrence, [&] { code = Lock(1, name.c_str(), u"new", nullptr, nullptr); });
                ASSERT_TRUE(code == LockTaken || code == ErrorCreateFailed) << std::hex << code;
                EXPECT_EQ(platform::InspectNamedMutex(name.c_str()) == platform::MutexState::Held, code == LockTaken);
                const fs::path table = space.folder() / platform::posix::kTableFileName;
                const auto [size, segments] = TableSizeAndSegments(table);
                EXPECT_TRUE(size == platform::posix::TableFileBytes(segments) ||
                            size == platform::posix::TableFileBytes(segments + 1))
                    << size << " bytes, " << segments << " segments";
                EXPECT_EQ(TimedUnlock(name).code, Unlocked);
                const Answer next = TimedLock(name, "next");
                EXPECT_EQ(next.code, LockTaken);
                EXPECT_LT(next.elapsedMs, kAtOnceMs);
                EXPECT_EQ(TimedUnlock(name).code, Unlocked);
                EXPECT_EQ(TableSizeAndSegments(table), std::make_pair(platform::posix::TableFileBytes(2), 2u));
                EXPECT_TRUE(space.HoldsAtMostTheTable());
                ++rows;
                if (HasFatalFailure()) return;
            }
        }
    }
    RecordProperty("rows", rows);
    EXPECT_GT(rows, 0);
}

// A full file system: the table's file gets no blocks, so it is never mapped
// and written, which would end the process with SIGBUS.
TEST(Faults, FullFileSystemRefusesTheLockAndLeavesNoTemporaryFile) {
    FreshNamespace space;
    const Text name = UniqueName("full");
    {
        ScopedFault<&SystemCalls::fallocate> full(ENOSPC, 0, -1);
        EXPECT_EQ(TimedLock(name, "me").code, ErrorCreateFailed);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_GT(full.failed(), 0);
    }
    EXPECT_TRUE(fs::is_empty(space.folder()));
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// The same on a real memory file system that is full, in a mount namespace
// of a child's own.
TEST(Faults, FullMemoryFileSystemRefusesTheLockWithoutSigbus) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system of the test's own needs root";
    const fs::path mountPoint = fs::temp_directory_path() / ToUtf8(UniqueName("tiny"));
    fs::create_directories(mountPoint);
    const pid_t child = fork();
    if (child == 0) {
        // 77: the system cannot give the test a mount of its own.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("varno-test", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            _exit(77);
        }
        const fs::path space = mountPoint / "varno";
        if (mkdir(space.c_str(), 0700) != 0) _exit(2);
        {
            std::ofstream filler(mountPoint / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
            }
        }
        setenv("VARNO_NAMESPACE", space.c_str(), 1);
        const Text lockName = UniqueName("tiny-lock");
        const std::uint32_t code = Lock(1, lockName.c_str(), u"me", nullptr, nullptr);
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(space)) ++left;
        _exit(code == ErrorCreateFailed && left == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::remove(mountPoint);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varno::test
