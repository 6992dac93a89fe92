// The registrations of processes in the table: processes killed holding
// handles, fork, every registration taken and a process that gives its
// registration back. Each test has a namespace of its own, so what it reads
// in the table is its own doing.
#include "posix/table_fixtures.h"

namespace varno::test {
namespace {

// --- Processes killed holding handles ---------------------------------------

// A process killed holding a lock and a bare handle leaves nothing alive: the
// objects vanish for the next look, or, left unlooked at, for the process
// that takes its registration over. A lock it held is made anew, not found
// abandoned.
TEST(Table, KilledProcessLeavesNoObjectAndItsRegistrationServesAgain) {
    ScopedNamespace space;
    Register();
    MappedTable table(space.table());
    const Text held = UniqueName("held");
    const Text opened = UniqueName("opened");
    int deadNumber = -1;
    std::uint32_t deadHint = 0;
    {
        Peer doomed;
        ASSERT_EQ(PeerLockAny(doomed, held, "doomed").code, LockTaken);
        ASSERT_EQ(PeerLockAny(doomed, opened, "doomed").code, LockTaken);
        ASSERT_EQ(doomed.Ask("open " + ToToken(opened)), "ok");
        ASSERT_EQ(doomed.Ask("open " + ToToken(held)), "ok");
        ASSERT_EQ(PeerUnlockAny(doomed, opened).code, Unlocked);
        for (std::size_t process = 0; process < kTableProcesses; ++process) {
            if (table->processIds[process] != 0 && table->processIds[process] != static_cast<std::uint32_t>(getpid())) {
                deadNumber = static_cast<int>(process);
            }
        }
        ASSERT_GE(deadNumber, 0);
        deadHint = table->processIds[deadNumber];
        doomed.Kill();
    }

    // Looked at: gone.
    EXPECT_EQ(platform::OpenNamedMutex(held.c_str()), nullptr);
    EXPECT_EQ(platform::InspectNamedMutex(held.c_str()), platform::MutexState::Absent);
    const platform::CreatedMutex made = platform::CreateNamedMutex(held.c_str());
    ASSERT_NE(made.handle, nullptr);
    EXPECT_FALSE(made.existed);
    EXPECT_TRUE(platform::ReleaseMutexOnce(made.handle));
    platform::CloseMutex(made.handle);
    const Answer again = TimedLock(held, "me");
    EXPECT_EQ(again.code, LockTaken);
    EXPECT_LT(again.elapsedMs, kAtOnceMs);
    EXPECT_EQ(TimedUnlock(held).code, Unlocked);

    // Not looked at: the object is still in the table until the next process
    // takes the number over. Hints on every other number stand for a
    // namespace that many processes have used, so the next one has to.
    ASSERT_GE(SlotOf(table, opened), 0);
    for (std::uint32_t& hint : table->processIds) {
        if (hint == 0) hint = 1;
    }
    // This process has no handle left and has given its number back: held
    // here by hand, so that the dead one's is the only number free.
    const int ownNumber = RegistrationOf(*table, getpid());
    ASSERT_GE(ownNumber, 0);
    const int occupier = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
    struct flock own_number {};
    own_number.l_type = F_WRLCK;
    own_number.l_whence = SEEK_SET;
    own_number.l_start = platform::posix::ProcessLockOffset(static_cast<std::size_t>(ownNumber));
    own_number.l_len = 1;
    ASSERT_EQ(fcntl(occupier, F_OFD_SETLK, &own_number), 0);
    Peer next;
    const Text own = UniqueName("own");
    EXPECT_EQ(PeerLockAny(next, own, "next").code, LockTaken);
    EXPECT_NE(table->processIds[deadNumber], deadHint);  // the number was taken over
    EXPECT_EQ(SlotOf(table, opened), -1);
    EXPECT_EQ(LiveSlots(table), 1u);  // own
    EXPECT_EQ(platform::OpenNamedMutex(opened.c_str()), nullptr);
    EXPECT_EQ(PeerUnlockAny(next, own).code, Unlocked);
    EXPECT_EQ(LiveSlots(table), 0u);
    close(occupier);
}

// --- fork --------------------------------------------------------------------

// Beyond fork_test.cpp: the child has a registration of its own, its locks
// exclude the parent itself, and its death, however sudden, gives up its
// locks and none of the parent's claims, which name the parent's own
// registration.
TEST(Table, ForkedChildRegistersOnItsOwnAndItsDeathLeavesTheParentsClaims) {
    ScopedNamespace space;
    const Text parentLock = UniqueName("parent");
    const Text childLock = UniqueName("child");
    ASSERT_EQ(TimedLock(parentLock, "parent").code, LockTaken);
    MappedTable table(space.table());
    const int parentNumber = RegistrationOf(*table, getpid());
    ASSERT_GE(parentNumber, 0);

    int toParent[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    const pid_t child = Spawn([&] {
        const bool ok = Lock(1, parentLock.c_str(), u"child", nullptr, nullptr) == LockHeldElsewhere &&
                        Lock(1, childLock.c_str(), u"child", nullptr, nullptr) == LockTaken;
        if (write(toParent[1], ok ? "y" : "n", 1) != 1) return false;
        pause();  // killed holding childLock
        return false;
    });
    char byte = 0;
    ASSERT_TRUE(ReadFromChild(child, toParent[0], &byte, 1));
    ASSERT_EQ(byte, 'y');
    const int childNumber = RegistrationOf(*table, child);
    EXPECT_GE(childNumber, 0);
    EXPECT_NE(childNumber, parentNumber);
    if (childNumber >= 0) {
        EXPECT_TRUE(table.ByteHeld(platform::posix::ProcessLockOffset(childNumber)));
    }

    const Answer contended = TimedLock(childLock, "parent");
    EXPECT_EQ(contended.code, LockHeldElsewhere);
    EXPECT_EQ(contended.holder, "child");
    KillChild(child);
    close(toParent[0]);
    close(toParent[1]);

    const Answer taken = TimedLock(childLock, "parent");
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_LT(taken.elapsedMs, kAtOnceMs);
    EXPECT_EQ(TimedUnlock(childLock).code, Unlocked);
    if (childNumber >= 0) {
        EXPECT_FALSE(table.ByteHeld(platform::posix::ProcessLockOffset(childNumber)));
    }

    const std::uint64_t hash = NameHash(parentLock.data(), parentLock.size());
    EXPECT_TRUE(table.ByteHeld(platform::posix::ProcessLockOffset(parentNumber)));
    EXPECT_TRUE(Claimed(space, hash));
    Peer other;
    const Answer otherAnswer = PeerLockAny(other, parentLock, "other");
    EXPECT_EQ(otherAnswer.code, LockHeldElsewhere);
    EXPECT_EQ(otherAnswer.holder, "parent");
    EXPECT_EQ(TimedUnlock(parentLock).code, Unlocked);
    EXPECT_FALSE(Claimed(space, hash));
    EXPECT_EQ(PeerLockAny(other, parentLock, "other").code, LockTaken);
    EXPECT_EQ(PeerUnlockAny(other, parentLock).code, Unlocked);
}

// kTableProcesses processes registered at once (light children of fork,
// sleeping with a handle each, most of them to names they share): the next
// one is refused, and once one of them is killed its number serves the
// next, with nothing of the dead one's left.
TEST(Table, RegistrationsRunOutAndADeadOnesNumberServesAgain) {
    ScopedNamespace space;
    Register();
    int release[2], ready[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    std::vector<Text> names;
    constexpr std::size_t kShared = 64;
    constexpr std::size_t kVictim = 7;  // has a name of its own
    // Under a sanitizer a child of fork costs far more: a few hundred real
    // ones, and the other numbers held by hand (see below).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t kChildren = 300;
#else
    constexpr std::size_t kChildren = kTableProcesses - 1;
#endif
    std::vector<Text> shared;
    for (std::size_t i = 0; i < kShared; ++i) shared.push_back(UniqueName("registered"));
    for (std::size_t i = 1; i <= kChildren; ++i) {
        const Text name = i - 1 == kVictim ? UniqueName("victim") : shared[i % kShared];
        names.push_back(name);
        children.push_back(Spawn([&] {
            close(release[1]);
            const platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
            char byte = 0;
            if (write(ready[1], created.handle != nullptr ? "y" : "n", 1) != 1) return false;
            return read(release[0], &byte, 1) == 0;  // until the parent lets go
        }));
        ASSERT_GT(children.back(), 0);
    }
    close(release[0]);
    close(ready[1]);
    for (std::size_t i = 1; i <= kChildren; ++i) {
        char byte = 0;
        ASSERT_TRUE(ReadFromChildren(children, ready[0], &byte, 1));
        EXPECT_EQ(byte, 'y');
    }
    MappedTable table(space.table());
    EXPECT_EQ(LiveSlots(table), std::min(kShared, kChildren) + 1);
    // The numbers no child holds, held as the kernel sees a registration:
    // one description's lock over each free run of them.
    const int standIns = open(space.table().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(standIns, 0);
    for (std::size_t number = 0; number < kTableProcesses;) {
        if (table.ByteHeld(platform::posix::ProcessLockOffset(number))) {
            ++number;
            continue;
        }
        std::size_t end = number + 1;
        while (end < kTableProcesses && !table.ByteHeld(platform::posix::ProcessLockOffset(end))) ++end;
        struct flock run {};
        run.l_type = F_WRLCK;
        run.l_whence = SEEK_SET;
        run.l_start = platform::posix::ProcessLockOffset(number);
        run.l_len = static_cast<off_t>(end - number);
        ASSERT_EQ(fcntl(standIns, F_OFD_SETLK, &run), 0);
        number = end;
    }

    Peer late;
    const Text lateName = UniqueName("late");
    EXPECT_EQ(PeerLockAny(late, lateName, "late").code, ErrorCreateFailed);
    const int victim = RegistrationOf(*table, children[kVictim]);
    ASSERT_GE(victim, 0);
    KillChild(children[kVictim]);
    EXPECT_EQ(PeerLockAny(late, lateName, "late").code, LockTaken);
    EXPECT_EQ(SlotOf(table, names[kVictim]), -1);
    EXPECT_EQ(LiveSlots(table), std::min(kShared, kChildren) + 1);  // the others' and late's
    EXPECT_NE(table->processIds[victim], static_cast<std::uint32_t>(children[kVictim]));
    EXPECT_EQ(PeerUnlockAny(late, lateName).code, Unlocked);

    close(release[1]);
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i != kVictim) {
            EXPECT_TRUE(Passed(children[i])) << i;
        }
    }
    close(ready[0]);
    close(standIns);
}

// A process whose last handle closes gives its registration back, so that
// the table serves the processes that have handles in it, not every one
// that ever had; it registers again, under its old number, with its next
// handle.
TEST(Table, ProcessWithNoHandleLeftGivesItsRegistrationBack) {
    ScopedNamespace space;
    Register();
    MappedTable table(space.table());
    int step[2], done[2];
    ASSERT_EQ(pipe2(step, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const Text name = UniqueName("given-back");
    const pid_t child = Spawn([&] {
        close(step[1]);
        char byte = 0;
        platform::CreatedMutex created = platform::CreateNamedMutex(name.c_str());
        if (created.handle == nullptr || write(done[1], "1", 1) != 1 || read(step[0], &byte, 1) != 1) return false;
        platform::ReleaseMutexOnce(created.handle);
        platform::CloseMutex(created.handle);
        if (write(done[1], "2", 1) != 1 || read(step[0], &byte, 1) != 1) return false;
        created = platform::CreateNamedMutex(name.c_str());
        if (created.handle == nullptr || write(done[1], "3", 1) != 1) return false;
        return read(step[0], &byte, 1) == 0;
    });
    char byte = 0;
    ASSERT_TRUE(ReadFromChild(child, done[0], &byte, 1));
    const int number = RegistrationOf(*table, child);
    ASSERT_GE(number, 0);
    const off_t registration = platform::posix::ProcessLockOffset(static_cast<std::size_t>(number));
    EXPECT_TRUE(table.ByteHeld(registration));

    ASSERT_EQ(write(step[1], "c", 1), 1);  // its last handle closes
    ASSERT_TRUE(ReadFromChild(child, done[0], &byte, 1));
    EXPECT_FALSE(table.ByteHeld(registration));
    EXPECT_EQ(SlotOf(table, name), -1);

    ASSERT_EQ(write(step[1], "o", 1), 1);  // a handle again
    ASSERT_TRUE(ReadFromChild(child, done[0], &byte, 1));
    EXPECT_TRUE(table.ByteHeld(registration));
    EXPECT_EQ(RegistrationOf(*table, child), number);
    close(step[1]);
    EXPECT_TRUE(Passed(child));
    close(step[0]);
    close(done[0]);
    close(done[1]);
}

}  // namespace
}  // namespace varno::test
