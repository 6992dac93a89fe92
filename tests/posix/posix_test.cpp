// What the posix platform layer adds below the shared suite: names turned
// into file names, the namespace folder, processes killed outright, and
// store writes cut short.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/object_table.h"
#include "store/holder_store.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"
#include "support/table_view.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests' own namespace folder (see the support library).
fs::path NamespaceFolder() { return getenv("VARNO_NAMESPACE"); }

Text Repeat(const Text& piece, std::size_t times) {
    Text text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Names a client could send; each either works as a lock of its own or is
// refused with a clear code.
struct HostileName {
    const char* label;
    Text name;  // after the test's own prefix, unless bare
    bool fits;
    bool bare = false;
};

std::vector<HostileName> HostileNames() {
    return {
        {"slash", u"/a/b", true},
        {"dot", u".", true, true},
        {"dotdot", u"..", true, true},
        {"climb", u"/../../../x", true},
        {"backslash", u"\\Global\\x", false},
        {"percent", u"%002F", true},
        {"controls", Text(u"\x01\t\n\x1F\x7F\x85"), true},
        {"spaces", u" a b ", true},
        {"nonBmp", u"\U0001F512\U00010348", true},
        {"unpairedHigh", Text(1, static_cast<VarnoChar>(0xD800)) + u"x", true},
        {"unpairedLow", Text(1, static_cast<VarnoChar>(0xDFFF)), true},
        {"reversedPair", Text{static_cast<VarnoChar>(0xDC00), static_cast<VarnoChar>(0xD800)}, true},
        // The longest name, 520 bytes in UTF-8.
        {"longestNonBmp", Repeat(u"\U0001F512", 130), true, true},
        {"tooLongUnits", Repeat(u"x", 261), false, true},
    };
}

std::set<fs::path> Entries(const fs::path& folder) {
    std::set<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) entries.insert(entry.path().filename());
    return entries;
}

// Whatever the names, they make no file: the namespace holds what it held
// before (its object table), and is all there is beside it.
void ExpectNothingOutsideTheNamespace(const std::set<fs::path>& before) {
    for (const fs::directory_entry& entry : fs::directory_iterator(NamespaceFolder().parent_path())) {
        EXPECT_EQ(entry.path().filename(), NamespaceFolder().filename());
    }
    EXPECT_EQ(Entries(NamespaceFolder()), before);
    EXPECT_TRUE(before.contains(platform::posix::kTableFileName));
}

TEST(PosixNames, HostileNamesAreLocksOfTheirOwnOrRefused) {
    const Text prefix = UniqueName("hostile");
    ASSERT_EQ(TimedLock(prefix, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(prefix).code, Unlocked);
    const std::set<fs::path> before = Entries(NamespaceFolder());
    std::vector<Text> held;
    for (const HostileName& hostile : HostileNames()) {
        SCOPED_TRACE(hostile.label);
        const Text name = hostile.bare ? hostile.name : prefix + hostile.name;
        const Answer answer = TimedLock(name, "me");
        if (!hostile.fits) {
            EXPECT_EQ(answer.code, ErrorCreateFailed);
            EXPECT_FALSE(ReadRawValue(name).found);
            EXPECT_EQ(TimedUnlock(name).code, Unlocked);
            continue;
        }
        EXPECT_EQ(answer.code, LockTaken);
        EXPECT_EQ(ToUtf8(RecordedHolder(name)), "me");
        held.push_back(name);
    }
    // Another process finds each lock under its name, so no two of them
    // share one object.
    Peer peer;
    for (const Text& name : held) EXPECT_EQ(peer.Ask("open " + ToToken(name)), "ok") << ToToken(name);
    ExpectNothingOutsideTheNamespace(before);
    for (const Text& name : held) EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

TEST(PosixNames, LongestNameThatFitsIsALockAndOneMoreIsRefused) {
    const Text prefix = UniqueName("edge");
    const Text longest = prefix + Text(kMaxLockNameUnits - prefix.size(), u'\u00e9');
    EXPECT_EQ(TimedLock(longest, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(longest).code, Unlocked);
    EXPECT_EQ(TimedLock(longest + u"x", "me").code, ErrorCreateFailed);
}

// A value's file name never leaves the store's folder nor starts with '.',
// and two names share one only when they differ in case alone.
TEST(PosixNames, ValueFileNamesStayInTheFolderAndKeepNamesApart) {
    using platform::posix::Case;
    const auto encode = [](const Text& name) {
        char fileName[platform::posix::kFileNameBytes];
        EXPECT_TRUE(platform::posix::EncodeFileName(name.c_str(), Case::Fold, fileName)) << ToToken(name);
        return std::string(fileName);
    };
    std::vector<Text> names;
    for (const HostileName& hostile : HostileNames()) {
        // A value name as long as the longest lock name goes by its hash.
        if (hostile.fits && !hostile.bare) names.push_back(hostile.name);
    }
    // Units without case: controls, marks, digits, CJK, surrogates.
    constexpr VarnoChar kCaseless[][2] = {{0x01, 0x40}, {0x5B, 0x60}, {0x7B, 0xBF}, {0x4E00, 0x9FFF}, {0xD800, 0xDFFF}};
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        Text name(1 + random() % 40, u'a');
        for (VarnoChar& unit : name) {
            const auto& range = kCaseless[random() % std::size(kCaseless)];
            unit = static_cast<VarnoChar>(range[0] + random() % (range[1] - range[0] + 1));
        }
        names.push_back(name);
    }
    std::map<std::string, Text> seen;
    for (const Text& name : names) {
        const std::string encoded = encode(name);
        EXPECT_EQ(encoded.find('/'), std::string::npos) << encoded;
        EXPECT_NE(encoded.front(), '.') << encoded;
        const auto [place, added] = seen.emplace(encoded, name);
        EXPECT_TRUE(added || place->second == name) << ToToken(name) << " and " << ToToken(place->second);
    }
    EXPECT_EQ(encode(u"Report-\u00e9\u0444"), encode(u"REPORT-\u00c9\u0424"));
    EXPECT_NE(encode(u"report-a"), encode(u"report-b"));
}

// A wait the platform cannot carry out takes nothing: Lock says it failed
// rather than report the lock as taken, records nothing, and Unlock has
// nothing to give up. The object's mutex is made one that no wait accepts
// by writing an unknown kind into it, as only a damaged table could.
TEST(PosixProcesses, WaitThatFailsIsNotReportedAsTaken) {
    const Text name = UniqueName("unwaitable");
    ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
    Peer keeper;
    ASSERT_EQ(keeper.Ask("open " + ToToken(name)), "ok");
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);

    TableView table;
    platform::posix::ObjectSlot* slot = table.Find(name);
    ASSERT_NE(slot, nullptr);
    slot->mutex.__data.__kind = -1;

    EXPECT_EQ(TimedLock(name, "other").code, ErrorCreateFailed);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "me");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// Temporary files left by processes killed while making an object or a
// value are passed over, never in the way of the next one.
TEST(PosixNames, TemporaryNamesLeftBehindArePassedOver) {
    const fs::path folder = fs::temp_directory_path() / ToUtf8(UniqueName("temporaries"));
    fs::create_directories(folder);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char first[64];
    ASSERT_TRUE(platform::posix::CreateTemporary(fd, O_WRONLY, first).valid());
    const std::string stem = std::string(first).substr(0, std::string(first).rfind('-') + 1);
    const unsigned next = static_cast<unsigned>(std::stoul(std::string(first).substr(stem.size()))) + 1;
    for (unsigned taken = next; taken < next + 3; ++taken) {
        std::ofstream(folder / (stem + std::to_string(taken))) << "left behind";
    }
    char second[64];
    EXPECT_TRUE(platform::posix::CreateTemporary(fd, O_WRONLY, second).valid());
    EXPECT_EQ(std::string(second), stem + std::to_string(next + 3));
    close(fd);
    fs::remove_all(folder);
}

TEST(PosixProcesses, HolderKilledOutrightLeavesTheLockToTheNextCaller) {
    const Text name = UniqueName("sigkill");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    holder.Kill();
    const Answer next = TimedLock(name, "next");
    EXPECT_EQ(next.code, LockTaken);
    EXPECT_LT(next.elapsedMs, kAtOnceMs);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}
// --- A thread's end ----------------------------------------------------------------

// What the steps of ending threads record, in the order they ran.
struct EndRecord {
    std::mutex mutex;
    std::vector<int> ran;
    void Ran(int step) {
        std::lock_guard hold(mutex);
        ran.push_back(step);
    }
};
void FirstStep(void* record) noexcept { static_cast<EndRecord*>(record)->Ran(1); }
void SecondStep(void* record) noexcept { static_cast<EndRecord*>(record)->Ran(2); }
// Asks for the first step as it runs, as a step that acquires a lock would.
void AskingStep(void* record) noexcept {
    static_cast<EndRecord*>(record)->Ran(3);
    platform::WatchThreadEnd(FirstStep, record);
}

// One thread-end hook serves every module that watches (the held locks,
// the claims on names, cluster mode's held names): each step a thread
// asked for runs once as it ends, in the order the steps first asked; a
// thread that asked for none runs none; a step asked for while the thread
// ends runs after. Before, the first step to ask was the only one.
TEST(PosixThreads, EveryStepAThreadAskedForRunsOnceAsItEnds) {
    struct Case {
        const char* label;
        std::vector<platform::ContextStep> asked;
        std::vector<int> ran;
    };
    EndRecord record;
    const std::vector<Case> cases = {
        {"two steps, one asked for twice", {FirstStep, SecondStep, FirstStep}, {1, 2}},
        {"the second alone", {SecondStep}, {2}},
        {"none", {}, {}},
        {"a step that asks for another", {AskingStep}, {3, 1}},
    };
    for (const Case& thread : cases) {
        SCOPED_TRACE(thread.label);
        record.ran.clear();
        std::thread([&] {
            for (platform::ContextStep step : thread.asked) platform::WatchThreadEnd(step, &record);
        }).join();
        EXPECT_EQ(record.ran, thread.ran);
    }
}

TEST(PosixProcesses, StoreWriteCutShortLeavesOneWholeName) {
    const Text name = UniqueName("torn");
    const Text first = Text(MaxHolderNameUnits, u'a');
    const Text second = Text(MaxHolderNameUnits / 2, u'b');
    ASSERT_EQ(TimedLock(name, first.c_str()).code, LockTaken);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round) {
        {
            Peer writer;
            ASSERT_EQ(writer.Ask("churn " + ToToken(name) + " " + ToToken(first) + " " + ToToken(second)), "started");
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
            writer.Kill();
        }
        const RawValue value = ReadRawValue(name);
        ASSERT_TRUE(value.found);
        EXPECT_EQ(value.type, kRegSz);
        ASSERT_EQ(value.bytes.size(), 512u);
        const Text recorded = RecordedHolder(name);
        EXPECT_TRUE(recorded == first || recorded == second) << "round " << round << ": " << ToUtf8(recorded);
        // Whatever follows the name is zero: nothing of a longer name is left.
        for (std::size_t i = recorded.size() * 2; i < value.bytes.size(); ++i) {
            ASSERT_EQ(value.bytes[i], 0) << "round " << round << ", byte " << i;
        }
    }
}

// A folder of the test's own, holding the namespace, which is made hostile
// in one way.
class HostileNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = getenv("VARNO_NAMESPACE");
        std::string folder = (fs::temp_directory_path() / "varno-hostile-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        runtime_ = folder;
        setenv("VARNO_NAMESPACE", (runtime_ / "varno").c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            setenv("VARNO_NAMESPACE", previous_->c_str(), 1);
        } else {
            unsetenv("VARNO_NAMESPACE");
        }
        fs::remove_all(runtime_);
    }

    // Lock is refused, Unlock has nothing to do, the tool's look finds the
    // lock unreadable, and no file is made, in the namespace, where a link
    // leads, or in a folder the machine would choose.
    void ExpectRefused(const fs::path& watched) {
        const Text name = UniqueName("refused");
        const std::vector<fs::path> before = Entries(watched);
        EXPECT_EQ(TimedLock(name, "me").code, ErrorCreateFailed);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Unreadable);
        EXPECT_EQ(Entries(watched), before);
        for (const char* machine : {"/tmp", "/run/lock"}) {
            EXPECT_FALSE(fs::exists(fs::path(machine) / ("varno-" + std::to_string(geteuid())) / ToUtf8(name)));
        }
    }

    static std::vector<fs::path> Entries(const fs::path& folder) {
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    std::optional<std::string> previous_;
    fs::path runtime_;
};

TEST_F(HostileNamespace, SymbolicLinkIsRefused) {
    const fs::path elsewhere = runtime_ / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    fs::create_directory_symlink(elsewhere, runtime_ / "varno");
    ExpectRefused(elsewhere);
}

TEST_F(HostileNamespace, FolderOpenToOthersIsRefused) {
    const fs::path folder = runtime_ / "varno";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ExpectRefused(folder);
}

// Folders are checked once and then found again by their path: one that is
// swapped for a link after use is refused all the same.
TEST_F(HostileNamespace, FolderSwappedForALinkAfterUseIsRefused) {
    const Text first = UniqueName("before");
    ASSERT_EQ(TimedLock(first, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(first).code, Unlocked);
    const fs::path elsewhere = runtime_ / "elsewhere";
    fs::rename(runtime_ / "varno", elsewhere);
    fs::create_directory_symlink(elsewhere, runtime_ / "varno");
    ExpectRefused(elsewhere);
}

TEST(PosixStore, KeyFolderSwappedForALinkAfterUseIsNotWrittenThrough) {
    const Text name = UniqueName("store-swap");
    ScopedEmptyStore store;
    ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    const fs::path key = StoreFolder();
    const fs::path elsewhere = key.parent_path() / "elsewhere";
    fs::rename(key, elsewhere);
    fs::create_directory_symlink(elsewhere, key);
    // The record can neither be written nor cleared, so the lock is given
    // back rather than held under a name nobody can read.
    const Text other = UniqueName("store-swap-after");
    EXPECT_EQ(TimedLock(other, "me").code, ErrorCreateFailed);
    EXPECT_FALSE(ReadRawValue(other).found);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(elsewhere)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);  // the first name's value, and nothing since
    EXPECT_NE(platform::InspectNamedMutex(other.c_str()), platform::MutexState::Held);
}

// The store belongs to its namespace: what one records, another neither
// reads nor can remove. The machine's own namespace keeps the plain store,
// however VARNO_NAMESPACE spells its folder.
TEST(PosixStore, EachNamespaceKeepsRecordsOfItsOwn) {
    ScopedEmptyStore store;
    const std::optional<std::string> previous =
        getenv("VARNO_NAMESPACE") != nullptr ? std::optional<std::string>(getenv("VARNO_NAMESPACE")) : std::nullopt;
    const fs::path root = fs::path(getenv("XDG_CONFIG_HOME"));
    const auto in = [](const std::string& folder) { setenv("VARNO_NAMESPACE", folder.c_str(), 1); };
    const std::string first = (root / "first").string(), second = (root / "second").string();
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    const Text name = UniqueName("own-store");

    in(first);
    ASSERT_EQ(TimedLock(name, "first's").code, LockTaken);
    in(second);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "");
    ASSERT_EQ(TimedLock(name, "second's").code, LockTaken);  // another namespace's lock
    EXPECT_EQ(store::RemoveHolderName(name.c_str()), platform::kSuccess);
    in(first);
    EXPECT_EQ(ToUtf8(RecordedHolder(name)), "first's");
    const fs::path firstStore = StoreFolder();
    in(second);
    EXPECT_NE(StoreFolder(), firstStore);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    in(first);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);

    const fs::path plain = root / "Quenlight" / "Common" / "VARNO";
    unsetenv("VARNO_NAMESPACE");
    EXPECT_EQ(StoreFolder(), plain);
    const std::string uid = std::to_string(geteuid());
    for (const std::string& spelled : {"/tmp/varno-" + uid, "/run/lock/varno-" + uid, "/tmp/varno-" + uid + "//"}) {
        in(spelled);  // only the store is looked at: nothing is made in the machine's namespace
        EXPECT_EQ(StoreFolder(), plain) << spelled;
    }
    in(first + "/");
    EXPECT_EQ(StoreFolder(), firstStore);
    EXPECT_TRUE(firstStore.lexically_relative(root).begin()->string() == "Quenlight");
    if (previous) {
        setenv("VARNO_NAMESPACE", previous->c_str(), 1);
    } else {
        unsetenv("VARNO_NAMESPACE");
    }
}

TEST_F(HostileNamespace, FolderOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path folder = runtime_ / "varno";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ExpectRefused(folder);
}

// A FIFO, a folder, or a file of another size where the object table
// belongs is no table: every lock is refused at once, nothing waits on it,
// and it is left where it is.
TEST_F(HostileNamespace, NonTableInPlaceOfTheTableIsRefusedAtOnce) {
    const fs::path folder = runtime_ / "varno";
    const fs::path table = folder / platform::posix::kTableFileName;
    const std::vector<std::pair<const char*, void (*)(const fs::path&)>> makers = {
        {"fifo", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
        {"short file", [](const fs::path& path) { std::ofstream(path) << "not a table"; }},
    };
    for (const auto& [label, make] : makers) {
        SCOPED_TRACE(label);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        make(table);
        const Text name = UniqueName("no-table");
        const Answer answer = TimedLock(name, "me");
        EXPECT_EQ(answer.code, ErrorCreateFailed);
        EXPECT_LT(answer.elapsedMs, kAtOnceMs);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Unreadable);
        EXPECT_EQ(Entries(folder), std::vector<fs::path>{table});
        fs::remove_all(folder);
    }
}

// Where the namespace is depends on the machine alone: a shared lock folder
// of root's, sticky and open to all, else the temporary folder; the override
// wins when set, and must be absolute.
TEST(PosixNamespace, FolderIsChosenByTheMachineOrTheOverride) {
    const fs::path root = fs::temp_directory_path() / ToUtf8(UniqueName("choice"));
    const fs::path shared = root / "lock";
    fs::create_directories(shared);
    const auto usable = [&](mode_t mode) {
        EXPECT_EQ(chmod(shared.c_str(), mode), 0);
        return platform::posix::UsableSharedLocks(shared.c_str());
    };
    // Only root's folder serves; a test run by another user sees it refused.
    EXPECT_EQ(usable(01777), geteuid() == 0);
    EXPECT_FALSE(usable(0777));   // not sticky: others could remove the namespace
    EXPECT_FALSE(usable(01755));  // not open to all
    EXPECT_FALSE(platform::posix::UsableSharedLocks((root / "missing").c_str()));
    fs::create_directory_symlink(shared, root / "link");
    chmod(shared.c_str(), 01777);
    EXPECT_FALSE(platform::posix::UsableSharedLocks((root / "link").c_str()));

    char path[4096];
    ASSERT_TRUE(platform::posix::ChooseNamespace(nullptr, "/run/lock", "/tmp", 1000, path, sizeof path));
    EXPECT_STREQ(path, "/run/lock/varno-1000");
    ASSERT_TRUE(platform::posix::ChooseNamespace("", nullptr, "/tmp", 1000, path, sizeof path));
    EXPECT_STREQ(path, "/tmp/varno-1000");
    ASSERT_TRUE(platform::posix::ChooseNamespace("/x/y", "/run/lock", "/tmp", 1000, path, sizeof path));
    EXPECT_STREQ(path, "/x/y");
    EXPECT_FALSE(platform::posix::ChooseNamespace("relative", "/run/lock", "/tmp", 1000, path, sizeof path));
    EXPECT_FALSE(platform::posix::ChooseNamespace(nullptr, "/run/lock", "/tmp", 1000, path, 8));
    fs::remove_all(root);
}

// A login shell and a job started without a login (no XDG_RUNTIME_DIR)
// share one namespace, so they exclude each other.
TEST(PosixNamespace, ProcessesWithAndWithoutARuntimeFolderExcludeEachOther) {
    const Text name = UniqueName("one-namespace");
    const std::optional<std::string> previous =
        getenv("XDG_RUNTIME_DIR") != nullptr ? std::optional<std::string>(getenv("XDG_RUNTIME_DIR")) : std::nullopt;
    unsetenv("XDG_RUNTIME_DIR");
    auto cron = std::make_unique<Peer>();
    const fs::path login = fs::temp_directory_path() / ToUtf8(UniqueName("login"));
    fs::create_directories(login);
    setenv("XDG_RUNTIME_DIR", login.c_str(), 1);
    auto shell = std::make_unique<Peer>();
    if (previous) {
        setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    ASSERT_EQ(PeerLock(*cron, name, "cron").code, LockTaken);
    const Answer answer = PeerLock(*shell, name, "shell");
    EXPECT_EQ(answer.code, LockHeldElsewhere);
    EXPECT_EQ(answer.holder, "cron");
    EXPECT_EQ(PeerUnlock(*cron, name).code, Unlocked);
    EXPECT_EQ(PeerLock(*shell, name, "shell").code, LockTaken);
    EXPECT_EQ(PeerUnlock(*shell, name).code, Unlocked);
    EXPECT_TRUE(fs::is_empty(login));
    fs::remove_all(login);
}

// An override that is not absolute is refused rather than read relative to
// wherever the program happens to run.
TEST_F(HostileNamespace, RelativeOverrideIsRefused) {
    setenv("VARNO_NAMESPACE", "varno-relative", 1);
    const Text name = UniqueName("relative");
    EXPECT_EQ(TimedLock(name, "me").code, ErrorCreateFailed);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_FALSE(fs::exists("varno-relative"));
}

}  // namespace
}  // namespace varno::test
