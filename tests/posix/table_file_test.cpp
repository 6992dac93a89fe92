// The table file itself: a file of another layout, the table of another
// build, and a table removed under a process. Each test has a namespace of
// its own, so what it reads in the table is its own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// --- Files of another layout -----------------------------------------------------

// A table file's bytes as a build of this layout writes its header, the rest
// zero.
std::vector<char> TableBytes(const std::function<void(ObjectTable&)>& change = {}) {
    std::vector<char> bytes(platform::posix::TableFileBytes(1));
    auto* table = reinterpret_cast<ObjectTable*>(bytes.data());
    table->magic = platform::posix::kTableMagic;
    table->version = platform::posix::kTableVersion;
    table->size = static_cast<std::uint32_t>(bytes.size());
    table->slotCount = kSegmentSlots;
    table->segmentCount = 1;
    table->processCount = kTableProcesses;
    if (change) change(*table);
    return bytes;
}

void WriteFile(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Whatever lies in the table's place and is not a table of this layout is
// refused at once and left exactly as it was; only the table itself is used.
TEST(Table, FileOfAnotherLayoutIsRefusedAndLeftAlone) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& table, const fs::path& aside)> plant;
        bool usable = false;
    };
    const auto bytes = [](const std::function<void(ObjectTable&)>& change) {
        return [change](const fs::path& table, const fs::path&) { WriteFile(table, TableBytes(change)); };
    };
    std::vector<Case> cases = {
        {"wrong magic", bytes([](ObjectTable& t) { t.magic ^= 1; })},
        {"this version's header, another size", bytes([](ObjectTable& t) { t.size += 4096; })},
        {"wrong size", bytes([](ObjectTable& t) { t.size -= 8; })},
        {"wrong slot count", bytes([](ObjectTable& t) { t.slotCount /= 2; })},
        {"wrong process count", bytes([](ObjectTable& t) { t.processCount *= 2; })},
        {"short file",
         [](const fs::path& table, const fs::path&) {
             std::vector<char> data = TableBytes();
             data.resize(data.size() / 2);
             WriteFile(table, data);
         }},
        {"long file",
         [](const fs::path& table, const fs::path&) {
             std::vector<char> data = TableBytes();
             data.resize(data.size() + 4096);
             WriteFile(table, data);
         }},
        {"empty file", [](const fs::path& table, const fs::path&) { WriteFile(table, {}); }},
        {"FIFO", [](const fs::path& table, const fs::path&) { ASSERT_EQ(mkfifo(table.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& table, const fs::path&) { ASSERT_EQ(mkdir(table.c_str(), 0700), 0); }},
        {"link to a table",
         [](const fs::path& table, const fs::path& aside) {
             WriteFile(aside, TableBytes());
             fs::create_symlink(aside, table);
         }},
        // The same bytes in place are a table: what is refused above is the
        // difference alone. Last, since it is used.
        {"this layout", [](const fs::path& table, const fs::path&) { WriteFile(table, TableBytes()); }, true},
    };
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.label);
        ScopedNamespace space;
        ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
        const fs::path aside = space.folder().parent_path() / "aside";
        planted.plant(space.table(), aside);
        const auto type = fs::symlink_status(space.table()).type();
        const std::vector<char> before = type == fs::file_type::regular ? ReadFile(space.table()) : ReadFile(aside);

        const Text name = UniqueName("layout");
        const Answer answer = TimedLock(name, "me");
        if (planted.usable) {
            EXPECT_EQ(answer.code, LockTaken);
            EXPECT_EQ(TimedUnlock(name).code, Unlocked);
            continue;
        }
        EXPECT_EQ(answer.code, ErrorCreateFailed);
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        EXPECT_FALSE(ReadRawValue(name).found);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(platform::OpenNamedMutex(name.c_str()), nullptr);
        EXPECT_EQ(platform::CreateNamedMutex(name.c_str()).handle, nullptr);
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Unreadable);

        EXPECT_EQ(fs::symlink_status(space.table()).type(), type);
        EXPECT_EQ(type == fs::file_type::regular ? ReadFile(space.table()) : ReadFile(aside), before);
        if (type == fs::file_type::directory) {
            EXPECT_TRUE(fs::is_empty(space.table()));
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(space.folder())) ++entries;
        EXPECT_EQ(entries, 1u);  // nothing made beside it
    }
}

// --- A table of another build ----------------------------------------------------

// The table a build of another layout leaves: the fixed header, a robust
// guard, and extra bytes when its layout is longer.
std::vector<char> OtherBuildsTable(std::size_t extra, std::uint32_t version = platform::posix::kTableVersion + 1) {
    std::vector<char> bytes = TableBytes([version](ObjectTable& t) { t.version = version; });
    bytes.resize(bytes.size() + extra);
    auto* table = reinterpret_cast<ObjectTable*>(bytes.data());
    table->size = static_cast<std::uint32_t>(bytes.size());
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&table->guard, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return bytes;
}

std::uint32_t VersionAt(const fs::path& table) {
    const std::vector<char> bytes = ReadFile(table);
    std::uint32_t version = 0;
    if (bytes.size() >= 8) std::memcpy(&version, bytes.data() + 4, sizeof version);
    return version;
}

// A process of the other build, registered in its table as every build
// registers: its byte at its number, its id as the hint. Ends when told.
class OtherBuildProcess {
public:
    OtherBuildProcess(const fs::path& table, std::size_t number) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(end_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = Spawn([&] {
            close(end_[1]);  // its end comes with the parent's close
            const int fd = open(table.c_str(), O_RDWR | O_CLOEXEC);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = platform::posix::ProcessLockOffset(number);
            range.l_len = 1;
            const std::uint32_t self = static_cast<std::uint32_t>(getpid());
            const off_t hint = static_cast<off_t>(platform::posix::kProcessHintOffset + 4 * number);
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &range) != 0 || pwrite(fd, &self, sizeof self, hint) != 4 ||
                write(ready[1], "y", 1) != 1) {
                return false;
            }
            char byte = 0;
            return read(end_[0], &byte, 1) >= 0;
        });
        char byte = 0;
        ready_ = ReadFromChild(pid_, ready[0], &byte, 1);
        close(ready[0]);
        close(ready[1]);
    }
    ~OtherBuildProcess() { End(); }
    OtherBuildProcess(const OtherBuildProcess&) = delete;
    OtherBuildProcess& operator=(const OtherBuildProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    void End() {
        if (pid_ <= 0) return;
        close(end_[1]);
        close(end_[0]);
        Passed(pid_);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int end_[2] = {-1, -1};
    bool ready_ = false;
};

// Nobody is registered in the table a build of another layout left: the
// next Lock replaces it by a table of this build, at once, and leaves the
// old file's guard unrecoverable, so that a process of the old build that
// opened it before cannot register in it afterwards.
TEST(Table, TableOfAnotherBuildIsReplacedOnceNobodyUsesIt) {
    struct Case {
        const char* label;
        std::size_t extra;
        std::uint32_t version;
    };
    // Version 3's file: 1,024 slots of 1,136 bytes, their index and the
    // header, 1,183,808 bytes in all.
    constexpr std::size_t kVersion3Bytes = 1183808;
    for (const Case& other :
         {Case{"same size", 0, platform::posix::kTableVersion + 1},
          Case{"longer layout", 8192, platform::posix::kTableVersion + 1},
          Case{"the fixed table of version 3", kVersion3Bytes - platform::posix::TableFileBytes(1), 3}}) {
        SCOPED_TRACE(other.label);
        ScopedNamespace space;
        ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
        WriteFile(space.table(), OtherBuildsTable(other.extra, other.version));
        struct stat before {};
        ASSERT_EQ(stat(space.table().c_str(), &before), 0);
        const int old = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(old, 0);
        void* memory = mmap(nullptr, sizeof(ObjectTable), PROT_READ | PROT_WRITE, MAP_SHARED, old, 0);
        ASSERT_NE(memory, MAP_FAILED);
        auto* oldTable = static_cast<ObjectTable*>(memory);

        const Text name = UniqueName("upgraded");
        const Answer answer = TimedLock(name, "me");
        EXPECT_EQ(answer.code, LockTaken) << std::hex << answer.code;
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        struct stat after {};
        ASSERT_EQ(stat(space.table().c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(VersionAt(space.table()), platform::posix::kTableVersion);
        EXPECT_EQ(after.st_size, static_cast<off_t>(platform::posix::TableFileBytes(1)));
        EXPECT_EQ(pthread_mutex_trylock(&oldTable->guard), ENOTRECOVERABLE);
        EXPECT_EQ(platform::NamespaceInUseByAnotherBuild(), 0);
        {
            Peer peer;
            const Answer contended = PeerLockAny(peer, name, "peer");
            EXPECT_EQ(contended.code, LockHeldElsewhere);
            EXPECT_EQ(contended.holder, "me");
        }
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        munmap(memory, sizeof(ObjectTable));
        close(old);
    }
}

// While a process of the other build is registered, its table stays as it
// is: Lock is refused at once, the tool names the process, and under --wait
// retries until the process is gone and the table replaced.
TEST(Table, TableOfAnotherBuildInUseIsLeftAndItsProcessNamed) {
    ScopedNamespace space;
    ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
    WriteFile(space.table(), OtherBuildsTable(4096));
    OtherBuildProcess other(space.table(), 5);
    ASSERT_TRUE(other.ready());
    const std::vector<char> before = ReadFile(space.table());

    const Text name = UniqueName("refused");
    const Answer answer = TimedLock(name, "me");
    EXPECT_EQ(answer.code, ErrorCreateFailed);
    EXPECT_LT(answer.elapsedMs, kAtOnceMs);
    EXPECT_EQ(platform::NamespaceInUseByAnotherBuild(), other.pid());
    EXPECT_EQ(ReadFile(space.table()), before);

    const std::string expected =
        "the namespace is in use by another build of VARNO (process " + std::to_string(other.pid()) + ")";
    const auto [status, said] = RunTool({"run", ToUtf8(name), "--", "true"});
    EXPECT_EQ(status, 70);
    EXPECT_NE(said.find(expected), std::string::npos) << said;

    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        other.End();
    });
    const auto [waited, waitSaid] = RunTool({"run", ToUtf8(name), "--wait", "20", "--", "true"});
    ender.join();
    EXPECT_EQ(waited, 0) << waitSaid;
    EXPECT_EQ(VersionAt(space.table()), platform::posix::kTableVersion);
    EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// Processes that all come to a table of another build at once: one
// replaces it, and every one of them ends in that one new table. A process
// of the old build that holds the old guard as the replacer comes (about to
// register) finds the registrations taken, and the guard unrecoverable
// once it lets go.
TEST(Table, ReplacersAndAnOldBuildProcessRacingMeetInOneTable) {
    ScopedNamespace space;
    ASSERT_EQ(mkdir(space.folder().c_str(), 0700), 0);
    WriteFile(space.table(), OtherBuildsTable(0));

    int oldReady[2];
    int oldVerdict[2];
    ASSERT_EQ(pipe2(oldReady, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(oldVerdict, O_CLOEXEC), 0);
    const fs::path path = space.table();
    const pid_t oldBuild = Spawn([&] {
        MappedTable old(path);
        if (pthread_mutex_lock(&old->guard) != 0 || write(oldReady[1], "y", 1) != 1) return false;
        // Holds the guard until a replacer holds every registration.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock all {};
        for (int round = 0; round < 4000; ++round) {
            all = {};
            all.l_type = F_WRLCK;
            all.l_whence = SEEK_SET;
            all.l_start = platform::posix::kProcessLockBase;
            all.l_len = platform::posix::kRegistrationSpan;
            if (fcntl(fd, F_OFD_GETLK, &all) == 0 && all.l_type != F_UNLCK) break;
            usleep(1000);
        }
        struct flock mine {};
        mine.l_type = F_WRLCK;
        mine.l_whence = SEEK_SET;
        mine.l_start = platform::posix::ProcessLockOffset(0);
        mine.l_len = 1;
        const bool registered = fcntl(fd, F_OFD_SETLK, &mine) == 0;
        pthread_mutex_unlock(&old->guard);
        // The replacer has it next, and leaves it unrecoverable.
        int again = 0;
        for (int round = 0; round < 4000; ++round) {
            again = pthread_mutex_trylock(&old->guard);
            if (again == 0) pthread_mutex_unlock(&old->guard);
            if (again == ENOTRECOVERABLE) break;
            usleep(1000);
        }
        const char verdict = !registered && again == ENOTRECOVERABLE ? 'y' : 'n';
        return write(oldVerdict[1], &verdict, 1) == 1;
    });
    char byte = 0;
    ASSERT_TRUE(ReadFromChild(oldBuild, oldReady[0], &byte, 1));

    constexpr int kReplacers = 6;
    int go[2];
    int told[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    std::vector<Text> names;
    std::vector<pid_t> replacers;
    for (int i = 0; i < kReplacers; ++i) {
        names.push_back(UniqueName("racer"));
        const Text name = names.back();
        replacers.push_back(Spawn([&, name] {
            close(done[1]);  // its end comes with the parent's close
            char start = 0;
            if (read(go[0], &start, 1) != 1) return false;
            const bool taken = Lock(1, name.c_str(), u"racer", nullptr, nullptr) == LockTaken;
            const char result = taken ? 'y' : 'n';
            if (write(told[1], &result, 1) != 1) return false;
            char end = 0;
            return read(done[0], &end, 1) >= 0 && taken;
        }));
    }
    for (int i = 0; i < kReplacers; ++i) ASSERT_EQ(write(go[1], "g", 1), 1);
    int taken = 0;
    for (int i = 0; i < kReplacers; ++i) {
        char result = 0;
        ASSERT_TRUE(ReadFromChildren(replacers, told[0], &result, 1));
        taken += result == 'y' ? 1 : 0;
    }
    EXPECT_EQ(taken, kReplacers);
    {
        MappedTable table(space.table());
        EXPECT_EQ(table->version, platform::posix::kTableVersion);
        for (const Text& name : names) EXPECT_GE(SlotOf(table, name), 0);
    }
    close(done[1]);
    for (const pid_t replacer : replacers) EXPECT_TRUE(Passed(replacer));
    char verdict = 0;
    ASSERT_TRUE(ReadFromChild(oldBuild, oldVerdict[0], &verdict, 1));
    EXPECT_EQ(verdict, 'y');
    EXPECT_TRUE(Passed(oldBuild));
    for (int fd : {oldReady[0], oldReady[1], oldVerdict[0], oldVerdict[1], go[0], go[1], told[0], told[1], done[0]}) {
        close(fd);
    }
}

// --- A table removed under a process -------------------------------------------

// A table file removed while a process has it mapped (by hand, by a cleaner,
// with its whole folder) is not where that process makes objects any more:
// it uses the table now in the folder, as the processes after it do, so they
// exclude each other. What it still holds in the removed one stays its own.
TEST(Table, TableRemovedUnderAProcessIsNotUsedForNewObjects) {
    struct Case {
        const char* label;
        bool holding;
        bool wholeFolder;
    };
    for (const Case& removed : {Case{"file removed", false, false}, Case{"file removed, a lock held", true, false},
                                Case{"folder removed", false, true}}) {
        SCOPED_TRACE(removed.label);
        ScopedNamespace space;
        const Text before = UniqueName("before");
        const Text after = UniqueName("after");
        ASSERT_EQ(TimedLock(before, "me").code, LockTaken);
        if (!removed.holding) {
            ASSERT_EQ(TimedUnlock(before).code, Unlocked);
        }
        if (removed.wholeFolder) {
            fs::remove_all(space.folder());
        } else {
            fs::remove(space.table());
        }
        Peer peer;
        ASSERT_EQ(PeerLockAny(peer, after, "peer").code, LockTaken);
        const Answer contended = TimedLock(after, "me");
        EXPECT_EQ(contended.code, LockHeldElsewhere);
        EXPECT_EQ(contended.holder, "peer");
        EXPECT_EQ(PeerUnlockAny(peer, after).code, Unlocked);
        EXPECT_EQ(TimedLock(after, "me").code, LockTaken);
        EXPECT_EQ(PeerLockAny(peer, after, "peer").code, LockHeldElsewhere);
        EXPECT_EQ(TimedUnlock(after).code, Unlocked);
        if (removed.holding) {
            EXPECT_EQ(TimedUnlock(before).code, Unlocked);
        }
    }
}

}  // namespace
}  // namespace varno::test
