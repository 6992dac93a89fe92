// The table's segments: a full table, and a table that grows as processes
// make objects, raced by them, and cut short under its guard. Each test has a
// namespace of its own, so what it reads in the table is its own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// --- Capacity ------------------------------------------------------------------

// Holds the size limit of this process's files, and of the programs it
// starts (which inherit it, and SIGXFSZ ignored), at the table's present
// size: a file system with no room for another segment, as far as the table
// can tell, for this process and its peers alike.
class NoRoomToGrow {
public:
    explicit NoRoomToGrow(const fs::path& table) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousAction_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = previous_;
        limit.rlim_cur = fs::file_size(table);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~NoRoomToGrow() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, previousAction_);
    }
    NoRoomToGrow(const NoRoomToGrow&) = delete;
    NoRoomToGrow& operator=(const NoRoomToGrow&) = delete;

private:
    struct rlimit previous_ {};
    sighandler_t previousAction_ = SIG_DFL;
};

// A segment's worth of objects at once, of several processes (each keeps at
// most 1,024 handles), and no room to grow: the next one is refused cleanly,
// changing nothing, an existing one still opens, and a closed or a dead
// process's object makes room again.
TEST(Table, FullTableRefusesTheNextObjectAndRoomComesBack) {
    ScopedNamespace space;
    constexpr std::size_t kFillers = 4;
    constexpr std::size_t kMine = 64;
    constexpr std::size_t kEach = (kSegmentSlots - kMine) / kFillers;
    static_assert(kEach * kFillers + kMine == kSegmentSlots);
    Register();
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    std::vector<pid_t> fillers;
    for (std::size_t f = 0; f < kFillers; ++f) {
        // Short names of the namespace's own, so that the slots run out
        // before the room for names does.
        fillers.push_back(Spawn([&, f] {
            close(toChild[1]);
            std::vector<platform::MutexHandle> kept;
            for (std::size_t i = 0; i < kEach; ++i) {
                const Text name = FromUtf8("f" + std::to_string(f) + "-" + std::to_string(i));
                const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
                if (created.handle == nullptr || !platform::ReleaseMutexOnce(created.handle)) return false;
                kept.push_back(created.handle);
            }
            char byte = 0;
            if (write(toParent[1], "y", 1) != 1 || read(toChild[0], &byte, 1) != 0) return false;
            for (platform::MutexHandle handle : kept) platform::CloseMutex(handle);
            return true;
        }));
    }
    close(toChild[0]);
    close(toParent[1]);
    for (std::size_t f = 0; f < kFillers; ++f) {
        char byte = 0;
        ASSERT_TRUE(ReadFromChildren(fillers, toParent[0], &byte, 1));
    }
    std::vector<Text> names;
    std::vector<platform::MutexHandle> handles;
    for (std::size_t i = 0; i < kMine; ++i) {
        names.push_back(FromUtf8("m-" + std::to_string(i)));
        const platform::CreatedMutex created = platform::CreateNamedMutex(names.back().c_str());
        ASSERT_NE(created.handle, nullptr) << i;
        EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
        handles.push_back(created.handle);
    }
    MappedTable table(space.table());
    ASSERT_EQ(table.segments(), 1u);
    ASSERT_EQ(LiveSlots(table), kSegmentSlots);
    const auto entries = [&table] {
        std::vector<std::uint32_t> all;
        for (std::size_t slot = 0; slot < table.slots(); ++slot) all.push_back(Entry(table, slot));
        return all;
    };
    const std::vector<std::uint32_t> index = entries();
    {
        NoRoomToGrow full(space.table());
        const Text extra = UniqueName("extra");
        EXPECT_EQ(platform::CreateNamedMutex(extra.c_str()).handle, nullptr);
        const platform::CreatedMutex existing = platform::CreateNamedMutex(names[1].c_str());
        ASSERT_NE(existing.handle, nullptr);
        EXPECT_TRUE(existing.existed);
        platform::CloseMutex(existing.handle);
        const Answer refused = TimedLock(extra, "me");
        EXPECT_EQ(refused.code, ErrorCreateFailed);
        EXPECT_LT(refused.elapsedMs, kAtOnceMs);
        EXPECT_FALSE(ReadRawValue(extra).found);
        {
            Peer peer;
            EXPECT_EQ(PeerLockAny(peer, extra, "peer").code, ErrorCreateFailed);
        }
        EXPECT_EQ(entries(), index);
        EXPECT_EQ(fs::file_size(space.table()), platform::posix::TableFileBytes(1));

        // One closed: room for one.
        platform::CloseMutex(handles[0]);
        EXPECT_EQ(TimedLock(extra, "me").code, LockTaken);
        EXPECT_EQ(platform::CreateNamedMutex(UniqueName("one-more").c_str()).handle, nullptr);
        EXPECT_EQ(TimedUnlock(extra).code, Unlocked);

        // Another process killed: its objects go as room is needed.
        KillChild(fillers[0]);
        handles.erase(handles.begin());
        for (std::size_t i = 0; i < kMine; ++i) {
            const platform::CreatedMutex created =
                platform::CreateNamedMutex(FromUtf8("r-" + std::to_string(i)).c_str());
            ASSERT_NE(created.handle, nullptr) << i;
            EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
            handles.push_back(created.handle);
        }
        EXPECT_EQ(LiveSlots(table), kSegmentSlots - 1 - kEach + kMine);
    }
    close(toChild[1]);
    for (std::size_t f = 1; f < kFillers; ++f) EXPECT_TRUE(Passed(fillers[f]));
    close(toParent[0]);
    for (platform::MutexHandle handle : handles) platform::CloseMutex(handle);
    EXPECT_EQ(LiveSlots(table), 0u);
}

// Processes that make objects all at once, in a namespace of their own:
// each makes `each` mutexes named "<tag><number>-<i>" and keeps a handle to
// every one, tells the parent, then (when `check` is set) opens every
// object the others made, once all have told, and reports how many it
// could not open; it ends when the parent lets go.
class ObjectMakers {
public:
    ObjectMakers(std::size_t processes, std::size_t each, const std::string& tag, bool check)
        : processes_(processes), each_(each), tag_(tag) {
        for (int* ends : {go_, check_, told_, checked_, release_}) {
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        }
        for (std::size_t number = 0; number < processes; ++number) {
            children_.push_back(Spawn([this, number, check] {
                close(release_[1]);
                close(go_[1]);
                close(check_[1]);
                char byte = 0;
                if (read(go_[0], &byte, 1) != 1) return false;
                bool made = true;
                for (std::size_t i = 0; i < each_ && made; ++i) {
                    const platform::CreatedMutex created = platform::CreateNamedMutex(Name(number, i).c_str());
                    made = created.handle != nullptr && !created.existed && platform::ReleaseMutexOnce(created.handle);
                }
                if (write(told_[1], made ? "y" : "n", 1) != 1) return false;
                if (check) {
                    if (read(check_[0], &byte, 1) != 1) return false;
                    std::uint32_t missing = 0;
                    for (std::size_t other = 0; other < processes_; ++other) {
                        for (std::size_t i = 0; other != number && i < each_; ++i) {
                            const platform::MutexHandle opened = platform::OpenNamedMutex(Name(other, i).c_str());
                            if (opened == nullptr) ++missing;
                            if (opened != nullptr) platform::CloseMutex(opened);
                        }
                    }
                    if (write(checked_[1], &missing, sizeof missing) != static_cast<ssize_t>(sizeof missing)) {
                        return false;
                    }
                }
                return read(release_[0], &byte, 1) == 0;
            }));
        }
        close(release_[0]);
    }
    ~ObjectMakers() {
        // A child still waiting for its start or its check is let go too.
        LetWaitersGo();
        close(release_[1]);
        for (pid_t child : children_) Passed(child);
        for (int fd : {go_[0], check_[0], told_[0], told_[1], checked_[0], checked_[1]}) close(fd);
    }
    ObjectMakers(const ObjectMakers&) = delete;
    ObjectMakers& operator=(const ObjectMakers&) = delete;

    Text Name(std::size_t number, std::size_t i) const {
        return FromUtf8(tag_ + std::to_string(number) + "-" + std::to_string(i));
    }

    // Starts them all at once; how many made all their objects.
    std::size_t MakeAll() {
        for (std::size_t i = 0; i < processes_; ++i) {
            if (write(go_[1], "g", 1) != 1) return 0;
        }
        std::size_t made = 0;
        for (std::size_t i = 0; i < processes_; ++i) {
            char byte = 0;
            if (!ReadFromChildren(children_, told_[0], &byte, 1)) return made;
            made += byte == 'y' ? 1 : 0;
        }
        return made;
    }

    // How many objects of the others they failed to open, in all.
    std::size_t CheckAll() {
        for (std::size_t i = 0; i < processes_; ++i) {
            if (write(check_[1], "c", 1) != 1) return ~std::size_t{0};
        }
        std::size_t missing = 0;
        for (std::size_t i = 0; i < processes_; ++i) {
            std::uint32_t one = 0;
            if (!ReadFromChildren(children_, checked_[0], &one, sizeof one)) return ~std::size_t{0};
            missing += one;
        }
        return missing;
    }

    // Lets them end, and whether every one ended well.
    bool End() {
        LetWaitersGo();
        close(release_[1]);
        release_[1] = -1;
        bool passed = true;
        for (pid_t& child : children_) {
            passed = Passed(child) && passed;
            child = 0;
        }
        return passed;
    }

private:
    void LetWaitersGo() {
        for (int* end : {&go_[1], &check_[1]}) {
            if (*end >= 0) close(*end);
            *end = -1;
        }
    }

    std::size_t processes_;
    std::size_t each_;
    std::string tag_;
    // The start and the check have pipes of their own: a child that made its
    // objects first would otherwise read a start meant for another one.
    int go_[2], check_[2], told_[2], checked_[2], release_[2];
    std::vector<pid_t> children_;
};

// Every name of the live slots of a table, once each.
std::set<Text> LiveNames(const MappedTable& table) {
    std::set<Text> names;
    for (std::size_t slot = 0; slot < table.slots(); ++slot) {
        if (Entry(table, slot) == 0) continue;
        const VarnoChar* name = NameIn(table, slot);
        names.emplace(name, name + table.slot(slot).length);
    }
    return names;
}

// 100,000 objects at once in one namespace, of processes that each keep
// 1,000 handles: the table grows a segment at a time as they come (a fixed
// table refused the 1,025th), and its file stays within a few bytes a
// slot, so that a small memory file system holds it.
TEST(Table, HundredThousandObjectsLiveAtOnceInATableThatGrew) {
    ScopedNamespace space;
    Register();
    // Under a sanitizer each object costs far more: a fifth of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t kProcesses = 20;
#else
    constexpr std::size_t kProcesses = 100;
#endif
    constexpr std::size_t kEach = 1000;
    constexpr std::size_t kObjects = kProcesses * kEach;
    ObjectMakers makers(kProcesses, kEach, "object-", false);
    ASSERT_EQ(makers.MakeAll(), kProcesses);

    MappedTable table(space.table());
    EXPECT_EQ(LiveSlots(table), kObjects);
    EXPECT_GT(table->segmentCount, 1u);
    EXPECT_EQ(table->segmentCount, table.segments());
    EXPECT_EQ(table->size, fs::file_size(space.table()));
    // The slots (each with a place in its line for every ticket out), their
    // buckets and the room for names: under 270 bytes an object with names
    // like these (a slot with its name inline took over a kilobyte).
    EXPECT_LT(fs::file_size(space.table()), kObjects * 270 + platform::posix::kSegmentBytes);
    EXPECT_EQ(LiveNames(table).size(), kObjects);

    // Objects of the first maker and of the last are found by another
    // process, which takes and gives up one of them.
    for (const Text& name : {makers.Name(0, 0), makers.Name(kProcesses - 1, kEach - 1)}) {
        SCOPED_TRACE(ToToken(name));
        const platform::MutexHandle opened = platform::OpenNamedMutex(name.c_str());
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(platform::WaitForMutex(opened, 0), platform::WaitOutcome::Acquired);
        EXPECT_TRUE(platform::ReleaseMutexOnce(opened));
        platform::CloseMutex(opened);
    }
    const Text fresh = UniqueName("one-more");
    EXPECT_EQ(TimedLock(fresh, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(fresh).code, Unlocked);
    EXPECT_TRUE(makers.End());
}

// Processes that all make objects at once past the first segment: the
// table grows under its guard, once for each segment, and every process,
// though it mapped fewer segments than the others made, finds every object
// of theirs.
TEST(Table, GrowthRacedByProcessesEndsInOneTableThatEachOneSeesWhole) {
    ScopedNamespace space;
    Register();
    constexpr std::size_t kProcesses = 6;
    constexpr std::size_t kEach = 900;
    static_assert(kProcesses * kEach > kSegmentSlots);
    ObjectMakers makers(kProcesses, kEach, "racer-", true);
    ASSERT_EQ(makers.MakeAll(), kProcesses);
    EXPECT_EQ(makers.CheckAll(), 0u);

    MappedTable table(space.table());
    EXPECT_EQ(table->segmentCount, 2u);
    EXPECT_EQ(table.segments(), 2u);
    EXPECT_EQ(table->size, platform::posix::TableFileBytes(2));
    EXPECT_EQ(LiveSlots(table), kProcesses * kEach);
    const std::set<Text> names = LiveNames(table);
    EXPECT_EQ(names.size(), kProcesses * kEach);
    for (std::size_t number = 0; number < kProcesses; ++number) {
        EXPECT_EQ(names.count(makers.Name(number, kEach - 1)), 1u) << number;
    }
    EXPECT_TRUE(makers.End());
}

// The table truncated to its first segment while a process held the guard,
// which then dies: a process that maps the segments cut off takes the guard
// as abandoned and gives the file its length back (as empty slots) before
// it touches them. Before, the repair touched them and the process ended by
// SIGBUS.
TEST(Table, TableTruncatedUnderTheGuardEndsNoProcessThatRepairsIt) {
    ScopedNamespace space;
    constexpr std::size_t kMakers = 5;
    ObjectMakers makers(kMakers, 1000, "cut-", false);
    ASSERT_EQ(makers.MakeAll(), kMakers);
    {
        MappedTable table(space.table());
        ASSERT_GT(table.segments(), 1u);
    }
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t repairer = Spawn([&] {
        const Text first = UniqueName("first");
        if (TimedLock(first, "repairer").code != LockTaken || TimedUnlock(first).code != Unlocked) return false;
        char byte = 0;
        if (write(ready[1], "y", 1) != 1 || read(go[0], &byte, 1) != 1) return false;
        const Text second = UniqueName("second");
        return TimedLock(second, "repairer").code == LockTaken && TimedUnlock(second).code == Unlocked;
    });
    char byte = 0;
    ASSERT_TRUE(ReadFromChild(repairer, ready[0], &byte, 1));
    MappedTable table(space.table());
    const pid_t holder = SpawnHoldingTheGuard(table);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(truncate(space.table().c_str(), static_cast<off_t>(platform::posix::TableFileBytes(1))), 0);
    KillChild(holder);
    ASSERT_EQ(write(go[1], "y", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(repairer, &status, 0), repairer);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    const Text last = UniqueName("last");
    EXPECT_EQ(TimedLock(last, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(last).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
