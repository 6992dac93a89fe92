// The posix store under hostile conditions: system calls that fail, files
// that are not values, hashes that collide, a fork, and writers stopped or
// read at any moment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/file_names.h"
#include "store/holder_list.h"
#include "support/fault.h"
#include "support/lock_calls.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

namespace fs = std::filesystem;
using platform::posix::SystemCalls;
using namespace std::chrono_literals;

fs::path ValueFile(const Text& name) {
    char fileName[platform::posix::kFileNameBytes];
    if (!platform::posix::EncodeFileName(name.c_str(), platform::posix::Case::Fold, fileName)) return {};
    return StoreFolder() / fileName;
}

// Runs call on a thread of its own; false when it has not returned in time
// (the thread is left behind, stuck, and ends with the process).
bool ReturnsInTime(std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    return finished.wait_for(10s) == std::future_status::ready;
}

// What is recorded for name is one whole name: the value is a REG_SZ of 512
// bytes with nothing but zeros after the name.
std::string WholeRecord(const Text& name) {
    const RawValue value = ReadRawValue(name);
    if (!value.found) return "(none)";
    EXPECT_EQ(value.type, kRegSz);
    EXPECT_EQ(value.bytes.size(), 512u);
    Text holder;  // from these very bytes: another read may see another name
    std::size_t i = 0;
    for (; i + 1 < value.bytes.size() && (value.bytes[i] != 0 || value.bytes[i + 1] != 0); i += 2) {
        holder.push_back(static_cast<VarnoChar>(value.bytes[i] | value.bytes[i + 1] << 8));
    }
    for (; i < value.bytes.size(); ++i) {
        if (value.bytes[i] != 0) return "(torn)";
    }
    return ToUtf8(holder);
}

// Temporary files of this process left in the store; other tests running
// beside this one may be in the middle of writes of their own.
bool LeftoversInTheStore() {
    if (!fs::exists(StoreFolder())) return false;
    const std::string ours = ".new-" + std::to_string(getpid()) + "-";
    for (const fs::directory_entry& entry : fs::directory_iterator(StoreFolder())) {
        if (entry.path().filename().string().rfind(ours, 0) == 0) return true;
    }
    return false;
}

// --- Each system call of Lock failing in turn ------------------------------

struct FaultRow {
    const char* call;
    std::function<int(const std::function<void()>&, int error, int skip)> run;  // calls made; fails call `skip`
    std::vector<int> errors;
};

template <auto Member>
FaultRow Row(const char* call, std::vector<int> errors) {
    return {call,
            [](const std::function<void()>& body, int error, int skip) {
                ScopedFault<Member> fault(error, skip < 0 ? 0 : skip, skip < 0 ? 0 : 1);
                body();
                return fault.calls();
            },
            std::move(errors)};
}

// The calls of the store in a Lock that changes the owner, and those its
// failures lead to (a new file, its removal).
std::vector<FaultRow> StoreCalls() {
    return {
        Row<&SystemCalls::openat>("openat", {EIO, ENOSPC, EMFILE, EINTR}),
        Row<&SystemCalls::fstat>("fstat", {EIO}),
        Row<&SystemCalls::fstatat>("fstatat", {EIO, ENOENT}),
        Row<&SystemCalls::pread>("pread", {EIO, EINTR}),
        Row<&SystemCalls::pwritev>("pwritev", {EIO, ENOSPC, EINTR}),
        Row<&SystemCalls::ftruncate>("ftruncate", {EIO, ENOSPC}),
        Row<&SystemCalls::renameat>("renameat", {EIO, ENOSPC}),
        Row<&SystemCalls::unlinkat>("unlinkat", {EIO}),
        Row<&SystemCalls::mkdirat>("mkdirat", {EIO, ENOSPC}),
    };
}

// A lock whose last holder was "old", now free.
Text FreeWithOldRecord(const char* tag) {
    const Text name = UniqueName(tag);
    EXPECT_EQ(TimedLock(name, "old").code, LockTaken);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    return name;
}

// Where the store stands when Lock writes: each takes its own road.
struct Scenario {
    const char* label;
    bool emptyStore;    // no key yet: its folders are made
    bool oldRecord;     // else the value's file is new
    bool longName;      // a hashed file name
    bool openedAfresh;  // else the old record's file is still open from writing it
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.label; }

class EachStoreCall : public ::testing::TestWithParam<Scenario> {
protected:
    // A free lock in the scenario's state; the store, when empty, lives as
    // long as store does.
    Text Prepare(std::unique_ptr<ScopedEmptyStore>& store) {
        const Scenario& scenario = GetParam();
        if (scenario.emptyStore) store = std::make_unique<ScopedEmptyStore>();
        Text name = UniqueName("fault");
        if (scenario.longName) name += Text(110, u'\u0250');
        // Written twice: made, then found in place (and kept open).
        for (int i = 0; scenario.oldRecord && i < 2; ++i) {
            EXPECT_EQ(TimedLock(name, "old").code, LockTaken);
            EXPECT_EQ(TimedUnlock(name).code, Unlocked);
        }
        if (scenario.openedAfresh) platform::ForgetUserKeys();
        return name;
    }
};

TEST_P(EachStoreCall, FailingLeavesAClearResultAndOneWholeName) {
    for (const FaultRow& row : StoreCalls()) {
        std::unique_ptr<ScopedEmptyStore> countingStore;
        const Text counted = Prepare(countingStore);
        const int calls = row.run([&] { TimedLock(counted, "new"); }, 0, -1);
        TimedUnlock(counted);
        countingStore.reset();
        for (const int error : row.errors) {
            for (int skip = 0; skip < calls; ++skip) {
                SCOPED_TRACE(std::string(row.call) + " call " + std::to_string(skip) + " fails with " +
                             std::to_string(error));
                std::unique_ptr<ScopedEmptyStore> store;
                const Text name = Prepare(store);
                std::uint32_t code = 0;
                row.run([&] { code = TimedLock(name, "new").code; }, error, skip);
                const std::string recorded = WholeRecord(name);
                if (code == LockTaken) {
                    // A contender reads the new name or none, never the old.
                    EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Held);
                    EXPECT_TRUE(recorded == "new" || recorded == "(none)") << recorded;
                    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
                } else {
                    EXPECT_EQ(code, ErrorCreateFailed);
                    EXPECT_NE(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Held);
                    EXPECT_TRUE(recorded == "old" || recorded == "new" || recorded == "(none)") << recorded;
                }
                if (error == EINTR && code == LockTaken) {
                    EXPECT_EQ(recorded, "new");  // an interrupted call is made again
                }
                // Nothing is in the way of the next Lock.
                EXPECT_EQ(TimedLock(name, "next").code, LockTaken);
                EXPECT_EQ(WholeRecord(name), "next");
                EXPECT_EQ(TimedUnlock(name).code, Unlocked);
                EXPECT_FALSE(LeftoversInTheStore());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Store, EachStoreCall,
                         ::testing::Values(Scenario{"InPlace", false, true, false, false},
                                           Scenario{"InPlaceOpenedAfresh", false, true, false, true},
                                           Scenario{"NewValue", false, false, false, false},
                                           Scenario{"NewKey", true, false, false, false},
                                           Scenario{"LongNameInPlace", false, true, true, false},
                                           Scenario{"LongNameNewValue", false, false, true, false}),
                         [](const ::testing::TestParamInfo<Scenario>& row) { return std::string(row.param.label); });

// The owner name cannot be written: the old record goes, so a contender is
// told no name rather than the former holder's.
TEST(StoreFaults, OwnerThatCannotBeWrittenClearsTheOldRecord) {
    const Text name = FreeWithOldRecord("unwritable");
    {
        ScopedFault<&SystemCalls::pwritev> full(ENOSPC, 0, -1);
        ASSERT_EQ(TimedLock(name, "new").code, LockTaken);
        EXPECT_GT(full.failed(), 0);
    }
    Peer contender;
    const Answer answer = PeerLock(contender, name, "contender");
    EXPECT_EQ(answer.code, LockHeldElsewhere);
    EXPECT_EQ(answer.holder, "");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// Nor can the old record be removed: the lock is given back, and the old
// record, readable still, names nobody who holds it.
TEST(StoreFaults, OwnerThatCannotBeWrittenNorClearedGivesTheLockBack) {
    // The named mutex removes files too: only the removals after its own fail.
    const Text counted = FreeWithOldRecord("unremovable-count");
    int mutexRemovals = 0;
    {
        ScopedFault<&SystemCalls::unlinkat> count(0, 0, 0);
        ASSERT_EQ(TimedLock(counted, "new").code, LockTaken);
        mutexRemovals = count.calls();
    }
    ASSERT_EQ(TimedUnlock(counted).code, Unlocked);

    const Text name = FreeWithOldRecord("unremovable");
    std::uint32_t code = 0;
    int removalsFailed = 0;
    {
        ScopedFault<&SystemCalls::pwritev> full(ENOSPC, 0, -1);
        ScopedFault<&SystemCalls::unlinkat> readOnly(EROFS, mutexRemovals, -1);
        code = TimedLock(name, "new").code;
        removalsFailed = readOnly.failed();
    }
    EXPECT_EQ(code, ErrorCreateFailed);
    EXPECT_GT(removalsFailed, 0);
    EXPECT_NE(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Held);
    EXPECT_EQ(WholeRecord(name), "old");
    Peer other;
    const Answer next = PeerLock(other, name, "other");
    EXPECT_EQ(next.code, LockTaken);
    EXPECT_LT(next.elapsedMs, kAtOnceMs);
}

// A store on a file system mounted read-only: nothing can be written or
// removed in it. A name never recorded is still taken (there is no former
// holder's name to clear) and handed back as its owner's, and a contender
// is told no name; the first lock of the process's namespace comes before.
TEST(StoreFaults, ReadOnlyStoreStillTakesNamesNeverRecorded) {
    const Text warm = UniqueName("read-only-warm");
    ASSERT_EQ(TimedLock(warm, "warm").code, LockTaken);
    ASSERT_EQ(TimedUnlock(warm).code, Unlocked);
    for (const char* tag : {"read-only-never", "read-only-never-long"}) {
        Text name = UniqueName(tag);
        if (std::strstr(tag, "long") != nullptr) name.resize(200, u'q');
        Answer taken;
        int removalsFailed = 0;
        {
            ScopedFault<&SystemCalls::pwritev> noWrite(EROFS, 0, -1);
            ScopedFault<&SystemCalls::renameat> noRename(EROFS, 0, -1);
            ScopedFault<&SystemCalls::unlinkat> noRemoval(EROFS, 0, -1);
            taken = TimedLock(name, "reader");
            removalsFailed = noRemoval.failed();
        }
        EXPECT_EQ(taken.code, LockTaken) << tag;
        EXPECT_EQ(taken.holder, "reader") << tag;
        EXPECT_GT(removalsFailed, 0) << tag;
        EXPECT_FALSE(ReadRawValue(name).found) << tag;
        Peer contender;
        const Answer told = PeerLock(contender, name, "contender");
        EXPECT_EQ(told.code, LockHeldElsewhere) << tag;
        EXPECT_EQ(told.holder, "") << tag;
        EXPECT_EQ(TimedUnlock(name).code, Unlocked) << tag;
    }
}

// A lock taken again by its holding thread gives back only what the new
// call took: the thread still holds it from before.
TEST(StoreFaults, RepeatedLockThatCannotRecordKeepsTheEarlierHold) {
    const Text name = UniqueName("relock-unrecorded");
    ASSERT_EQ(TimedLock(name, "first").code, LockTaken);
    {
        ScopedFault<&SystemCalls::pwritev> full(ENOSPC, 0, -1);
        ScopedFault<&SystemCalls::unlinkat> readOnly(EROFS, 0, -1);
        EXPECT_EQ(TimedLock(name, "second").code, ErrorCreateFailed);
    }
    EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Held);
    EXPECT_EQ(WholeRecord(name), "first");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_NE(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Held);
}

// --- Files that are not values ----------------------------------------------

// A FIFO where a value belongs: nothing blocks on it, and it counts as no
// value. Writes put a value in its place.
TEST(StoreHostile, FifoWhereAValueBelongsIsNoValue) {
    const Text name = UniqueName("fifo");
    ScopedEmptyStore store;
    const Text seeded = UniqueName("fifo-seed");
    ASSERT_EQ(TimedLock(seeded, "seed").code, LockTaken);  // makes the key's folders
    ASSERT_EQ(TimedUnlock(seeded).code, Unlocked);
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    fs::remove(ValueFile(name));
    ASSERT_EQ(mkfifo(ValueFile(name).c_str(), 0600), 0);

    Answer contender;
    ASSERT_TRUE(ReturnsInTime([&] { contender = TimedLock(name, "me"); }));
    EXPECT_EQ(contender.code, LockHeldElsewhere);
    EXPECT_EQ(contender.holder, "");
    std::vector<std::string> listed;
    bool listedAll = false;
    ASSERT_TRUE(ReturnsInTime([&] {
        listedAll = store::ListHolderNames(
            [](void* context, const VarnoChar* lockName, const VarnoChar*) {
                static_cast<std::vector<std::string>*>(context)->push_back(ToUtf8(lockName));
                return true;
            },
            &listed);
    }));
    EXPECT_TRUE(listedAll);
    EXPECT_EQ(listed, std::vector<std::string>{ToUtf8(seeded)});
    ASSERT_EQ(PeerUnlock(holder, name).code, Unlocked);

    // Taken and given up on one thread, which owns the lock in between.
    Answer taken, unlocked;
    std::string recorded;
    ASSERT_TRUE(ReturnsInTime([&] {
        taken = TimedLock(name, "me");
        recorded = WholeRecord(name);
        unlocked = TimedUnlock(name);
    }));
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_EQ(recorded, "me");
    EXPECT_EQ(unlocked.code, Unlocked);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ValueFile(name))));
}

// Two long names whose hashed file names collide: each finds its own
// record, never the other's. The collision is made by putting the first
// name's file where the second's belongs.
TEST(StoreHostile, LongNamesWhoseHashesCollideKeepTheirOwnRecords) {
    ScopedEmptyStore store;
    const Text prefix = UniqueName("collide");
    const Text first = prefix + Text(110, u'\u0250');
    const Text second = prefix + Text(109, u'\u0250') + u"z";
    const auto files = [] {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(StoreFolder())) found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(TimedLock(first, "first").code, LockTaken);
    ASSERT_EQ(TimedUnlock(first).code, Unlocked);
    const std::vector<fs::path> before = files();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(TimedLock(second, "second").code, LockTaken);
    ASSERT_EQ(TimedUnlock(second).code, Unlocked);
    const std::vector<fs::path> after = files();
    ASSERT_EQ(after.size(), 2u);
    const fs::path firstFile = before[0];
    const fs::path secondFile = after[0] == firstFile ? after[1] : after[0];
    EXPECT_EQ(firstFile.filename().string().rfind("%~", 0), 0u) << firstFile;
    EXPECT_EQ(secondFile.filename().string().rfind("%~", 0), 0u) << secondFile;
    fs::copy_file(firstFile, secondFile, fs::copy_options::overwrite_existing);  // now both hold the first name
    EXPECT_FALSE(ReadRawValue(second).found);
    ASSERT_EQ(TimedLock(second, "second again").code, LockTaken);
    EXPECT_EQ(ToUtf8(RecordedHolder(second)), "second again");
    EXPECT_EQ(ToUtf8(RecordedHolder(first)), "first");
    ASSERT_EQ(TimedUnlock(second).code, Unlocked);
}

// --- Fork ---------------------------------------------------------------

// A child of fork is a new process holding no lock: the parent's Unlock
// frees the lock, the child can take it for itself, and another process is
// then told the child holds it.
TEST(StoreHostile, ChildOfForkHoldsNoneOfItsParentsLocks) {
    const Text name = UniqueName("fork");
    ASSERT_EQ(TimedLock(name, "parent").code, LockTaken);
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char go = 0;
        if (read(toChild[0], &go, 1) != 1) _exit(2);
        std::uint32_t codes[2] = {Lock(1, name.c_str(), VARNO_TEXT("child"), nullptr, nullptr), 0};
        if (write(fromChild[1], &codes[0], sizeof codes[0]) != sizeof codes[0]) _exit(2);
        if (read(toChild[0], &go, 1) != 1) _exit(2);
        codes[1] = Unlock(1, name.c_str());
        if (write(fromChild[1], &codes[1], sizeof codes[1]) != sizeof codes[1]) _exit(2);
        _exit(0);
    }
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    ASSERT_EQ(write(toChild[1], "l", 1), 1);
    std::uint32_t childLock = 99, childUnlock = 99;
    ASSERT_EQ(read(fromChild[0], &childLock, sizeof childLock), static_cast<ssize_t>(sizeof childLock));
    EXPECT_EQ(childLock, LockTaken);
    {
        Peer other;
        const Answer answer = PeerLock(other, name, "other");
        EXPECT_EQ(answer.code, LockHeldElsewhere);
        EXPECT_EQ(answer.holder, "child");
    }
    ASSERT_EQ(write(toChild[1], "u", 1), 1);
    ASSERT_EQ(read(fromChild[0], &childUnlock, sizeof childUnlock), static_cast<ssize_t>(sizeof childUnlock));
    EXPECT_EQ(childUnlock, Unlocked);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
    Peer last;
    EXPECT_EQ(PeerLock(last, name, "last").code, LockTaken);
}

// --- Files kept open between writes -------------------------------------------

// This process keeps a value's file open once it has written it. Whatever
// another program does to the file meanwhile, the next write reaches the
// file its name leads to: a reader by name sees the new owner.
TEST(StoreKept, FileChangedUnderItsWriterTakesTheNewOwner) {
    struct Change {
        const char* what;
        bool entries;  // changes the folder's entries, else the file in place
        std::function<void(const fs::path& file)> make;
    };
    const std::vector<Change> changes = {
        {"grown in place", false, [](const fs::path& file) { fs::resize_file(file, 2 * fs::file_size(file)); }},
        {"deleted", true, [](const fs::path& file) { fs::remove(file); }},
        {"replaced by a copy", true,
         [](const fs::path& file) {
             const fs::path copy = file.string() + "~";
             fs::copy_file(file, copy);
             fs::rename(copy, file);
         }},
        {"replaced by a FIFO", true,
         [](const fs::path& file) {
             fs::remove(file);
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         }},
    };
    ScopedEmptyStore store;
    std::vector<Text> names;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        names.push_back(UniqueName("kept"));
        ASSERT_EQ(TimedLock(names.back(), "old").code, LockTaken);
        ASSERT_EQ(TimedUnlock(names.back()).code, Unlocked);
    }
    // A folder whose entries have not changed for a while vouches for the
    // files kept open in it: then nothing but the folder is looked at.
    std::this_thread::sleep_for(2200ms);
    for (const Text& name : names) {
        ASSERT_EQ(TimedLock(name, "old").code, LockTaken);
        ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    }
    // In-place changes first, while the folder still vouches; then the
    // changes of entries, each of which the next write must see through.
    for (const bool entries : {false, true}) {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].entries == entries) changes[i].make(ValueFile(names[i]));
        }
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].entries != entries) continue;
            SCOPED_TRACE(changes[i].what);
            // Taken and given up on one thread, which owns the lock in between.
            Answer taken, unlocked;
            std::string recorded;
            ASSERT_TRUE(ReturnsInTime([&] {
                taken = TimedLock(names[i], "new");
                recorded = WholeRecord(names[i]);
                unlocked = TimedUnlock(names[i]);
            }));
            EXPECT_EQ(taken.code, LockTaken);
            EXPECT_EQ(recorded, "new");
            EXPECT_EQ(unlocked.code, Unlocked);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ValueFile(names[i]))));
        }
    }
}

// The copy this process found whole or wrote last stands for the newest
// only while it is: what another process writes in place between two of
// this one's writes (into the other copy alone, or into both) is seen, and
// written over, by the next.
TEST(StoreKept, WritesOfAnotherProcessBetweenThisOnesAreSeen) {
    const Text name = UniqueName("kept-other");
    Peer other;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (int again = 0; again < 2; ++again) {  // the second writes nothing: the record holds it already
            ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
            EXPECT_EQ(WholeRecord(name), "me");
            ASSERT_EQ(TimedUnlock(name).code, Unlocked);
        }
        // One write lands in the other copy, two in both; the peer's own
        // owner, or this one's.
        const std::vector<const char*> owners =
            round % 2 == 0 ? std::vector<const char*>{"other"}
                           : std::vector<const char*>{"other", round == 1 ? "me" : "other-again"};
        for (const char* owner : owners) {
            ASSERT_EQ(PeerLock(other, name, owner).code, LockTaken);
            EXPECT_EQ(WholeRecord(name), owner);
            ASSERT_EQ(PeerUnlock(other, name).code, Unlocked);
        }
        ASSERT_EQ(TimedLock(name, "me").code, LockTaken);
        EXPECT_EQ(WholeRecord(name), "me");
        ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    }
}

// A child of fork has none of the files its parent keeps open: its
// program may have given their numbers to files of its own. Here the child
// puts a copy of the value's file at any number that still leads to the
// value, then records itself; the copy must stay as it was.
TEST(StoreKept, ChildOfForkWritesNothingThroughItsParentsFiles) {
    const Text name = UniqueName("kept-fork");
    for (const char* owner : {"first", "parent"}) {  // made, then written in place and kept open
        ASSERT_EQ(TimedLock(name, owner).code, LockTaken);
        ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    }
    const std::string value = fs::canonical(ValueFile(name)).string();
    const std::string decoy = (StoreFolder().parent_path() / ("decoy-" + std::to_string(getpid()))).string();
    fs::copy_file(value, decoy);
    const std::string original = [&] {
        std::ifstream in(decoy, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int report[3] = {0, 1, 0};  // descriptors leading to the value, decoy intact, Lock's code
        if (DIR* fds = opendir("/proc/self/fd")) {
            std::vector<int> found;
            while (const dirent* entry = readdir(fds)) {
                char target[4096];
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
                if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == value) {
                    found.push_back(std::atoi(entry->d_name));
                }
            }
            closedir(fds);
            for (const int fd : found) {
                const int copy = open(decoy.c_str(), O_RDWR | O_CLOEXEC);
                if (copy < 0 || dup3(copy, fd, O_CLOEXEC) < 0) _exit(2);
                close(copy);
            }
            report[0] = static_cast<int>(found.size());
        }
        report[2] = static_cast<int>(Lock(1, name.c_str(), VARNO_TEXT("child"), nullptr, nullptr));
        Unlock(1, name.c_str());
        char after[4096];
        const int check = open(decoy.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t length = check >= 0 ? read(check, after, sizeof after) : -1;
        report[1] = length == static_cast<ssize_t>(original.size()) &&
                    std::memcmp(after, original.data(), original.size()) == 0;
        _exit(write(results[1], report, sizeof report) == sizeof report ? 0 : 2);
    }
    close(results[1]);
    int report[3] = {-1, 0, -1};
    ASSERT_EQ(read(results[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], 1);
    EXPECT_EQ(static_cast<std::uint32_t>(report[2]), LockTaken);
    EXPECT_EQ(WholeRecord(name), "child");
    // The parent's own file serves it still.
    ASSERT_EQ(TimedLock(name, "parent again").code, LockTaken);
    EXPECT_EQ(WholeRecord(name), "parent again");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    fs::remove(decoy);
}

// Two locks whose names differ in case share one record: threads taking
// them at once both write the one file, and it holds one whole name.
TEST(StoreKept, ThreadsWritingOneRecordLeaveOneWholeName) {
    const Text lower = UniqueName("kept-twins");
    Text upper = lower;
    for (VarnoChar& unit : upper) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<VarnoChar>(unit - u'a' + u'A');
    }
    ASSERT_NE(lower, upper);
    const auto churn = [](const Text& name, const VarnoChar* owner) {
        for (int i = 0; i < 300; ++i) {
            if (Lock(1, name.c_str(), owner, nullptr, nullptr) == LockTaken) Unlock(1, name.c_str());
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(churn, std::cref(lower), VARNO_TEXT("lower"));
    threads.emplace_back(churn, std::cref(upper), VARNO_TEXT("upper"));
    for (std::thread& thread : threads) thread.join();
    const std::string recorded = WholeRecord(lower);
    EXPECT_TRUE(recorded == "lower" || recorded == "upper") << recorded;
    ASSERT_EQ(TimedLock(upper, "last").code, LockTaken);
    EXPECT_EQ(WholeRecord(lower), "last");
    EXPECT_EQ(TimedUnlock(upper).code, Unlocked);
}

// --- Torn writes -----------------------------------------------------------

// Readers while a writer in another process changes the owner as fast as it
// can: each read is one whole name, the old or the new.
TEST(StoreHostile, ReadersDuringWritesSeeOneWholeName) {
    const Text name = UniqueName("readers");
    const Text first = Text(MaxHolderNameUnits, u'a');
    const Text second = Text(MaxHolderNameUnits / 3, u'b');
    ASSERT_EQ(TimedLock(name, first.c_str()).code, LockTaken);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    Peer writer;
    ASSERT_EQ(writer.Ask("churn " + ToToken(name) + " " + ToToken(first) + " " + ToToken(second)), "started");
    const auto end = std::chrono::steady_clock::now() + 1s;
    int reads = 0;
    std::string wrong;
    while (std::chrono::steady_clock::now() < end && wrong.empty()) {
        const std::string recorded = WholeRecord(name);
        ++reads;
        if (recorded != ToUtf8(first) && recorded != ToUtf8(second)) wrong = recorded;
    }
    writer.Kill();
    EXPECT_EQ(wrong, "") << "read " << reads;
    EXPECT_GT(reads, 1);
}

}  // namespace
}  // namespace varno::test
