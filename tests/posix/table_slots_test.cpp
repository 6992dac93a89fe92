// The slots of the table: a slot whose mutex is still owned, slots damaged by
// another process, and names of every shape. Each test has a namespace of its
// own, so what it reads in the table is its own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// --- Slots still owned ----------------------------------------------------------

// A thread that owns a mutex runs on its own, told when to end.
class OwningThread {
public:
    explicit OwningThread(const Text& name)
        : thread_([this, name] {
              const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
              // Its last handle goes; the ownership stays until the thread ends.
              if (created.handle != nullptr && !created.existed) platform::CloseMutex(created.handle);
              std::unique_lock<std::mutex> hold(mutex_);
              made_ = created.handle != nullptr && !created.existed;
              ready_ = true;
              changed_.notify_all();
              changed_.wait(hold, [this] { return end_; });
          }) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return ready_; });
    }
    ~OwningThread() { End(); }
    bool made() const { return made_; }
    void End() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, made_ = false, end_ = false;
    std::thread thread_;
};

// A mutex whose owner closed its last handle is gone by name, as any object
// is once its last handle closes: the next Lock of the name makes a new one.
// Its slot is made over for no other name while it is owned, and serves
// again once its owner has ended.
TEST(Table, SlotOfAnOwnedMutexIsNeverMadeOver) {
    ScopedNamespace space;
    const Text name = UniqueName("owned");
    {
        OwningThread owner(name);
        ASSERT_TRUE(owner.made());
        MappedTable table(space.table());
        EXPECT_EQ(SlotOf(table, name), -1);
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent);
        Peer peer;
        const Answer taken = PeerLockAny(peer, name, "peer");
        EXPECT_EQ(taken.code, LockTaken);
        EXPECT_LT(taken.elapsedMs, kAtOnceMs);
        EXPECT_EQ(PeerUnlockAny(peer, name).code, Unlocked);
        owner.End();
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent);
        EXPECT_EQ(LiveSlots(table), 0u);
    }

    // The owner is in a child here, and the namespace a new one, so that the
    // thread sanitizer sees no mutex of this process made over. Its slot is
    // the first, where every new name would go.
    ScopedNamespace unlisted;
    const Text second = UniqueName("owned-unlisted");
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    const pid_t child = Spawn([&] {
        close(toChild[1]);
        const platform::CreatedMutex created = platform::CreateNamedMutex(second.c_str());
        const bool made = created.handle != nullptr && !created.existed;
        if (made) platform::CloseMutex(created.handle);
        char byte = 0;
        return write(toParent[1], made ? "y" : "n", 1) == 1 && read(toChild[0], &byte, 1) == 0;
    });
    close(toChild[0]);
    close(toParent[1]);
    char byte = 0;
    ASSERT_TRUE(ReadFromChild(child, toParent[0], &byte, 1));
    ASSERT_EQ(byte, 'y');
    MappedTable table(unlisted.table());
    const int slot = 0;
    EXPECT_EQ(SlotOf(table, second), -1);
    std::vector<platform::MutexHandle> others;
    for (int i = 0; i < 4; ++i) {
        const Text other = UniqueName("other");
        const platform::CreatedMutex created = platform::CreateNamedMutex(other.c_str());
        ASSERT_NE(created.handle, nullptr);
        others.push_back(created.handle);
        EXPECT_NE(SlotOf(table, other), slot);
    }
    EXPECT_EQ(table.slot(slot).length, second.size());
    EXPECT_EQ(std::memcmp(NameIn(table, slot), second.data(), second.size() * sizeof(VarnoChar)), 0);
    EXPECT_NE(platform::posix::MutexOwnerThread(table.slot(slot).mutex), 0u);
    for (platform::MutexHandle handle : others) {
        EXPECT_TRUE(platform::ReleaseMutexOnce(handle));
        platform::CloseMutex(handle);
    }
    // Once its owner is gone the slot serves again.
    close(toChild[1]);
    EXPECT_TRUE(Passed(child));
    close(toParent[0]);
    const Text after = UniqueName("after");
    const platform::CreatedMutex created = platform::CreateNamedMutex(after.c_str());
    ASSERT_NE(created.handle, nullptr);
    EXPECT_EQ(SlotOf(table, after), slot);
    EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
    platform::CloseMutex(created.handle);
}

// --- A table damaged by another process -----------------------------------------

// Whatever a process writes into the table, Lock never reports a lock taken
// that another process holds: the name's byte, which the kernel keeps for
// the holder, is the last word. Once the holder is gone the name works
// again.
TEST(Table, DamagedTableNeverHandsOutALockAnotherProcessHolds) {
    struct Case {
        const char* label;
        std::function<void(MappedTable&, std::size_t slot)> damage;
    };
    const std::vector<Case> cases = {
        {"index entry zeroed", [](MappedTable& t, std::size_t slot) { t.slot(slot).entry = 0; }},
        {"futex word zeroed", [](MappedTable& t, std::size_t slot) { t.slot(slot).mutex.__data.__lock = 0; }},
        {"name changed", [](MappedTable& t, std::size_t slot) { NameIn(t, slot)[0] ^= 1; }},
        {"name's place past the names",
         [](MappedTable& t, std::size_t slot) { t.slot(slot).nameAt = platform::posix::kSegmentNameGranules; }},
        {"name's place moved", [](MappedTable& t, std::size_t slot) { t.slot(slot).nameAt += 7; }},
        {"bucket emptied",
         [](MappedTable& t, std::size_t) { std::memset(t.segment(0).buckets, 0, sizeof t.segment(0).buckets); }},
        {"chain made a loop",
         [](MappedTable& t, std::size_t slot) { t.slot(slot).next = static_cast<std::uint32_t>(slot + 1); }},
        {"segment count past the file", [](MappedTable& t, std::size_t) { t->segmentCount = 200; }},
        {"segment count past the most there may be", [](MappedTable& t, std::size_t) { t->segmentCount = ~0u; }},
        {"segment count zero", [](MappedTable& t, std::size_t) { t->segmentCount = 0; }},
        {"all but the header zeroed",
         [](MappedTable& t, std::size_t) {
             std::memset(t->processIds, 0, sizeof t->processIds);
             for (std::size_t segment = 0; segment < t.segments(); ++segment) {
                 std::memset(&t.segment(segment), 0, sizeof(platform::posix::ObjectSegment));
             }
         }},
    };
    for (const Case& damaged : cases) {
        SCOPED_TRACE(damaged.label);
        ScopedNamespace space;
        const Text name = UniqueName("scribbled");
        Peer holder;
        ASSERT_EQ(PeerLockAny(holder, name, "holder").code, LockTaken);
        {
            MappedTable table(space.table());
            const int slot = SlotOf(table, name);
            ASSERT_GE(slot, 0);
            damaged.damage(table, static_cast<std::size_t>(slot));
        }
        const Answer answer = TimedLock(name, "me");
        EXPECT_TRUE(answer.code == ErrorCreateFailed || answer.code == LockHeldElsewhere) << std::hex << answer.code;
        EXPECT_EQ(ToUtf8(RecordedHolder(name)), "holder");
        EXPECT_NE(Unlock(1, name.c_str()), ErrorAbandoned);

        holder.Kill();
        EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    }
}

// One index entry zeroed, then its slot made over for another name while a
// process still has a handle to the first: that handle's wait finds the new
// object's mutex free. The claim it takes is on its own name, which another
// process holds meanwhile in a slot of its own, so the wait fails; a claim on
// the name now in the slot would have made two holders of one lock.
TEST(Table, SlotMadeOverAfterADamagedEntryLendsItsNameToNoHandle) {
    ScopedNamespace space;
    const Text first = UniqueName("first");
    const Text other = UniqueName("other");
    const platform::CreatedMutex created = platform::CreateNamedMutex(first.c_str());
    ASSERT_NE(created.handle, nullptr);
    ASSERT_FALSE(created.existed);
    platform::UniqueMutex handle(created.handle);
    ASSERT_TRUE(platform::ReleaseMutexOnce(handle.get()));
    MappedTable table(space.table());
    const int slot = SlotOf(table, first);
    ASSERT_GE(slot, 0);
    __atomic_store_n(&table.slot(slot).entry, 0u, __ATOMIC_RELEASE);
    // The search for an unused slot begins there again, as after a free.
    table.segmentOf(slot).slotHint = static_cast<std::uint32_t>(slot);

    Peer reuser;
    ASSERT_EQ(PeerLockAny(reuser, other, "reuser").code, LockTaken);
    ASSERT_EQ(SlotOf(table, other), slot);  // the damaged slot, made over
    Peer holder;
    ASSERT_EQ(PeerLockAny(holder, first, "holder").code, LockTaken);
    ASSERT_NE(SlotOf(table, first), slot);
    ASSERT_EQ(PeerUnlockAny(reuser, other).code, Unlocked);

    const platform::WaitOutcome outcome = platform::WaitForMutex(handle.get(), 0);
    EXPECT_NE(outcome, platform::WaitOutcome::Acquired);
    EXPECT_NE(outcome, platform::WaitOutcome::Abandoned);
    if (outcome == platform::WaitOutcome::Acquired || outcome == platform::WaitOutcome::Abandoned) {
        platform::ReleaseMutexOnce(handle.get());
    }
    EXPECT_TRUE(Claimed(space, NameHash(first.data(), first.size())));
    const Answer contended = TimedLock(first, "me");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "holder");
    handle.reset();
    EXPECT_EQ(PeerUnlockAny(holder, first).code, Unlocked);
    EXPECT_EQ(TimedLock(first, "me").code, LockTaken);
    EXPECT_EQ(TimedUnlock(first).code, Unlocked);
}

// A head of the line that waited too long keeps newcomers out until the
// line moves on. When that holder then ends holding the mutex, a wait of no
// time at all still takes the abandoned mutex rather than calling it held.
TEST(Table, AbandonedMutexIsTakenWithoutWaitWhileNewcomersAreKeptOut) {
    ScopedNamespace space;
    const Text name = UniqueName("kept-out");
    decltype(platform::CreatedMutex::handle) made = nullptr;
    std::thread([&] { made = platform::CreateNamedMutex(name.c_str()).handle; }).join();  // ends holding it
    ASSERT_NE(made, nullptr);
    platform::UniqueMutex handle(made);
    MappedTable table(space.table());
    const int slot = SlotOf(table, name);
    ASSERT_GE(slot, 0);
    __atomic_store_n(&table.slot(slot).starving, 1u, __ATOMIC_RELEASE);
    EXPECT_EQ(platform::WaitForMutex(handle.get(), 0), platform::WaitOutcome::Abandoned);
    EXPECT_TRUE(platform::ReleaseMutexOnce(handle.get()));
}

// --- Names, and nothing left behind ------------------------------------------------

Text Units(std::size_t count, VarnoChar unit) { return Text(count, unit); }

// Every name of 1 to 260 units is an object of its own, whatever its units
// (its UTF-8 may be far longer than a file name); locked and given up,
// locked by processes that are then killed, they leave the table empty and
// nothing but the table in the folder.
TEST(Table, NamesOfEveryShapeLeaveNothingBehind) {
    ScopedNamespace space;
    const Text prefix = UniqueName("shape");
    const Text pair = u"\U0001F512";
    Text pairs;
    for (int i = 0; i < 130; ++i) pairs += pair;
    const std::vector<Text> names = {
        u"a",
        u".",
        u"..",
        Text(kTableFileName, kTableFileName + std::strlen(kTableFileName)),
        prefix + u"/a/b",
        prefix + u"/../../x",
        prefix + Text(u"\x01\t\n\x1F\x7F\x85"),
        prefix + Text(1, static_cast<VarnoChar>(0xD800)) + u"x",
        prefix + Text(1, static_cast<VarnoChar>(0xDFFF)),
        Text{static_cast<VarnoChar>(0xDC00), static_cast<VarnoChar>(0xD800)},
        u"Case",
        u"case",
        Units(kMaxLockNameUnits, u'x'),
        Units(kMaxLockNameUnits - 1, u'x'),
        Units(kMaxLockNameUnits, static_cast<VarnoChar>(0xE9)),  // 520 bytes of UTF-8
        pairs,                                                   // 260 units, 520 bytes
        Units(kMaxLockNameUnits, static_cast<VarnoChar>(0xFFFF)),
    };
    for (const Text& name : names) {
        SCOPED_TRACE(ToToken(name));
        EXPECT_EQ(TimedLock(name, "me").code, LockTaken);
    }
    MappedTable table(space.table());
    EXPECT_EQ(LiveSlots(table), names.size());  // one object each
    for (const Text& name : names) EXPECT_GE(SlotOf(table, name), 0) << ToToken(name);
    for (const Text& name : names) EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_EQ(TimedLock(Units(kMaxLockNameUnits + 1, u'x'), "me").code, ErrorCreateFailed);
    EXPECT_EQ(LiveSlots(table), 0u);

    // Processes killed holding them: one with locks, one with bare handles.
    {
        Peer locker, opener;
        for (const Text& name : names) {
            ASSERT_EQ(PeerLockAny(locker, name, "locker").code, LockTaken) << ToToken(name);
            ASSERT_EQ(opener.Ask("open " + ToToken(name)), "ok") << ToToken(name);
        }
        locker.Kill();
        opener.Kill();
    }
    for (const Text& name : names) {
        EXPECT_EQ(platform::InspectNamedMutex(name.c_str()), platform::MutexState::Absent) << ToToken(name);
    }

    // Many more, of random units and lengths, made and closed.
    std::mt19937 random(5);
    for (int i = 0; i < 3000; ++i) {
        Text name(1 + random() % kMaxLockNameUnits, u'a');
        for (VarnoChar& unit : name) {
            do {
                unit = static_cast<VarnoChar>(1 + random() % 0xFFFF);
            } while (unit == u'\\');
        }
        const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
        ASSERT_NE(created.handle, nullptr) << ToToken(name);
        EXPECT_FALSE(created.existed);
        EXPECT_TRUE(platform::ReleaseMutexOnce(created.handle));
        platform::CloseMutex(created.handle);
    }
    EXPECT_EQ(LiveSlots(table), 0u);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(space.folder())) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{platform::posix::kClaimsFileName, kTableFileName}));
}

}  // namespace
}  // namespace varno::test
