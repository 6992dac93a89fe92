// Cluster mode's behaviour beyond the state table: recursion and thread
// ownership, hand-overs, hostile names, limits, many processes adding to
// one counter, and the fencing token and loss that Fence and Check tell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cluster/cluster_records.h"
#include "cluster/relay.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

Answer PeerLockToken(Peer& peer, const Text& name, const std::string& owner) {
    return ParseAnswer(peer.Ask("lock " + ToToken(name) + " " + owner));
}

// The keys under a lock name's folder in the cluster.
// The cluster's revision now, from a read's header.
std::int64_t StoreRevision() {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    cluster::Json answer;
    client.Call("/v3/kv/range", {{"key", cluster::Base64(RunPrefix())}, {"count_only", true}},
                cluster::Clock::now() + std::chrono::seconds(2), &answer);
    const cluster::Json* header = cluster::Member(answer, "header");
    return header == nullptr ? 0 : cluster::Number(*header, "revision");
}

std::vector<std::string> LockKeys(const Text& name) {
    std::vector<std::string> keys;
    for (const cluster::Json& kv : LockFolderKeys(name)) keys.push_back(cluster::Bytes(kv, "key"));
    return keys;
}

TEST(ClusterLock, RecursionEndsWithOneUnlock) {
    const Text name = UniqueName("recursive");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TimedLock(name, "holder").code, LockTaken);
    EXPECT_EQ(LockKeys(name).size(), 1u);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_TRUE(LockKeys(name).empty());
    Peer peer;
    const Answer taken = PeerLock(peer, name, "peer");
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_LT(taken.elapsedMs, kAtOnceMs);
    EXPECT_EQ(PeerUnlock(peer, name).code, Unlocked);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);  // nothing left to give up
}

// The create revision of the first key under name's folder; 0 while none.
std::int64_t HoldingRevision(const Text& name) {
    const cluster::Json kvs = LockFolderKeys(name);
    return kvs.empty() ? 0 : cluster::Number(kvs[0], "create_revision");
}

// Fence's token is the holder's key's create revision: the same through a
// recursive Lock, larger for each holder after, in this process or
// another. Both calls speak of the calling thread's own hold alone.
TEST(ClusterLock, FenceGivesEachHolderALargerTokenAndCheckSaysWhoHolds) {
    const Text name = UniqueName("fence");
    EXPECT_EQ(FenceOf(name).code, ErrorNotHeld);
    EXPECT_EQ(TimedCheck(name).code, ErrorNotHeld);
    ASSERT_EQ(TimedLock(name, "first").code, LockTaken);
    const Fenced first = FenceOf(name);
    EXPECT_EQ(first.code, LockHeld);
    EXPECT_GT(first.token, 0u);
    EXPECT_EQ(static_cast<std::int64_t>(first.token), HoldingRevision(name));
    EXPECT_EQ(TimedCheck(name).code, LockHeld);
    ASSERT_EQ(TimedLock(name, "first again").code, LockTaken);
    EXPECT_EQ(FenceOf(name).token, first.token);
    const Answer sibling = OnNewThread([&] {
        Answer answer = TimedCheck(name);
        if (FenceOf(name).code != ErrorNotHeld) answer.code = 0xFFFFFFFFu;
        return answer;
    });
    EXPECT_EQ(sibling.code, ErrorNotHeld) << "another thread of the holding process";
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    const Fenced given = FenceOf(name);
    EXPECT_EQ(given.code, ErrorNotHeld);
    EXPECT_EQ(given.token, 0u);
    EXPECT_EQ(TimedCheck(name).code, ErrorNotHeld);

    Peer peer;
    ASSERT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
    const Fenced peers = PeerFence(peer, name);
    EXPECT_EQ(peers.code, LockHeld);
    EXPECT_GT(peers.token, first.token);
    EXPECT_EQ(PeerCheck(peer, name).code, LockHeld);
    EXPECT_EQ(TimedCheck(name).code, ErrorNotHeld) << "another process's";
    ASSERT_EQ(PeerUnlock(peer, name).code, Unlocked);
    ASSERT_EQ(TimedLock(name, "third").code, LockTaken);
    EXPECT_GT(FenceOf(name).token, peers.token);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// The cluster lets a holder's lease go, or its key is taken out, behind
// the holder's back: Check asks the cluster and tells the holder at once,
// before its keep-alive finds out; Fence says so from then on, Unlock still
// fails (there is nothing left to give up), and a new Lock takes it anew.
TEST(ClusterLock, CheckTellsAHolderItsLockIsGoneBeforeItsKeepAliveKnows) {
    for (const bool revoked : {true, false}) {
        SCOPED_TRACE(revoked ? "lease revoked" : "key taken out");
        const Text name = UniqueName(revoked ? "check-revoked" : "check-taken-out");
        Peer holder;
        ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
        const Fenced before = PeerFence(holder, name);
        ASSERT_EQ(before.code, LockHeld);
        if (revoked) {
            ASSERT_TRUE(RevokeLease(HoldingLease(name)));
        } else {
            cluster::EtcdClient client;
            client.Configure(TheCluster().Urls());
            cluster::Json answer;
            const std::string key = cluster::Bytes(LockFolderKeys(name)[0], "key");
            ASSERT_EQ(client.Call("/v3/kv/deleterange", {{"key", cluster::Base64(key)}},
                                  cluster::Clock::now() + std::chrono::seconds(2), &answer),
                      cluster::CallResult::Ok);
        }
        const Answer checked = PeerCheck(holder, name);
        EXPECT_EQ(checked.code, ErrorLockLost);
        EXPECT_LT(checked.elapsedMs, kAtOnceMs);
        EXPECT_EQ(PeerFence(holder, name).code, ErrorLockLost);
        EXPECT_EQ(PeerCheck(holder, name).code, ErrorLockLost);

        // Another takes it meanwhile, with a larger token.
        Peer next;
        ASSERT_EQ(PeerLock(next, name, "next").code, LockTaken);
        EXPECT_GT(PeerFence(next, name).token, before.token);
        EXPECT_EQ(PeerUnlock(next, name).code, Unlocked);

        EXPECT_EQ(PeerUnlock(holder, name).code, ErrorCreateFailed);
        EXPECT_EQ(PeerCheck(holder, name).code, ErrorNotHeld);
        ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
        EXPECT_EQ(PeerCheck(holder, name).code, LockHeld);
        EXPECT_EQ(PeerUnlock(holder, name).code, Unlocked);
    }
}

TEST(ClusterLock, AnotherThreadTakesOverWhenTheHolderLetsGo) {
    const Text name = UniqueName("threads");
    ASSERT_EQ(TimedLock(name, "holder").code, LockTaken);
    auto waiter = std::async(std::launch::async, [&] { return TimedLock(name, "waiter"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    const Answer answer = waiter.get();
    EXPECT_EQ(answer.code, LockTaken);
    EXPECT_GE(answer.elapsedMs, 250);
    EXPECT_LT(answer.elapsedMs, 1500);
    EXPECT_EQ(RecordedOwner(name), "waiter");
    // The waiter's thread has ended holding the lock: abandoned, which the
    // first Unlock by anyone says, freeing it.
    EXPECT_EQ(TimedUnlock(name).code, ErrorAbandoned);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    Peer peer;
    EXPECT_EQ(PeerLock(peer, name, "peer").code, LockTaken);
}

TEST(ClusterLock, AWaiterInAnotherProcessTakesOverAtOnce) {
    const Text name = UniqueName("handover");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return PeerUnlock(holder, name).code;
    });
    const Answer answer = TimedLock(name, "waiter");
    EXPECT_EQ(release.get(), Unlocked);
    EXPECT_EQ(answer.code, LockTaken);
    EXPECT_GE(answer.elapsedMs, 350);
    EXPECT_LT(answer.elapsedMs, 1500);
    EXPECT_EQ(answer.holder, "waiter");
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// The cluster's revision now: every commit adds one.
std::int64_t ClusterRevision() {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    cluster::Json answer;
    client.Call("/v3/kv/range", {{"key", cluster::Base64(RunPrefix())}, {"count_only", true}},
                cluster::Clock::now() + std::chrono::seconds(2), &answer);
    const cluster::Json* header = cluster::Member(answer, "header");
    return header == nullptr ? 0 : cluster::Number(*header, "revision");
}

TEST(ClusterLock, AHandOverIsOneCommit) {
    const Text name = UniqueName("one-commit");
    ASSERT_EQ(TimedLock(name, "holder").code, LockTaken);
    Peer waiter;
    waiter.Send("lock " + ToUtf8(name) + " waiter");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the waiter watches by now
    const std::int64_t before = ClusterRevision();
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    const Answer taken = ParseAnswer(waiter.Reply());
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_EQ(taken.holder, "waiter");
    // The holder's commit deleted its key and named the waiter; the waiter
    // wrote nothing to take the lock.
    EXPECT_EQ(ClusterRevision(), before + 1);
    const auto record = ReadRecord(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, cluster::HolderState::Held);
    EXPECT_EQ(ToUtf8(record->owner), "waiter");
    EXPECT_EQ(record->lockKey, LockKeys(name).at(0));
    EXPECT_EQ(PeerUnlock(waiter, name).code, Unlocked);
}

// Waits until name's folder holds count keys; false after 5 s.
bool KeysInLine(const Text& name, std::size_t count) {
    const auto start = std::chrono::steady_clock::now();
    while (LockKeys(name).size() != count) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A waiter is woken by the commits of the key before it and of its own, and
// by no other: those ahead of it taking turns and another joining behind it
// send it nothing. Its library speaks to the members through links that
// count the watch messages with events passed on to it.
TEST(ClusterLock, AWaiterWatchesOnlyTheKeyAheadOfIt) {
    const Text name = UniqueName("ahead");
    const std::string token = ToToken(name);
    ASSERT_EQ(TimedLock(name, "holder").code, LockTaken);
    Peer first, second;
    first.Send("acquire " + token + " first 20000");
    ASSERT_TRUE(KeysInLine(name, 2));
    second.Send("acquire " + token + " second 20000");
    ASSERT_TRUE(KeysInLine(name, 3));
    std::vector<std::unique_ptr<Relay>> links;
    std::string urls;
    for (int i = 0; i < TheCluster().size(); ++i) {
        links.push_back(std::make_unique<Relay>(TheCluster().Url(i), std::chrono::milliseconds(0)));
        urls += (urls.empty() ? "" : ",") + links.back()->Url();
    }
    const std::string direct = std::getenv("VARNO_CLUSTER");
    setenv("VARNO_CLUSTER", urls.c_str(), 1);
    Peer third;
    setenv("VARNO_CLUSTER", direct.c_str(), 1);
    const auto wokenThird = [&] {
        int events = 0;
        for (const auto& link : links) events += link->WatchEvents();
        return events;
    };
    third.Send("acquire " + token + " third 20000");
    ASSERT_TRUE(KeysInLine(name, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the third watches by now
    Peer behind;
    behind.Send("acquire " + token + " behind 20000");
    ASSERT_TRUE(KeysInLine(name, 5));

    // Two hand-overs ahead of the third waiter, and a join behind it.
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_EQ(ParseAnswer(first.Reply()).code, LockTaken);
    EXPECT_EQ(PeerUnlock(first, name).code, Unlocked);
    EXPECT_EQ(ParseAnswer(second.Reply()).code, LockTaken);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what was sent has come
    EXPECT_EQ(wokenThird(), 0);

    // The hand-over to it comes in its two watches' messages at most.
    EXPECT_EQ(PeerUnlock(second, name).code, Unlocked);
    const Answer taken = ParseAnswer(third.Reply());
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_EQ(taken.holder, "third");
    EXPECT_GE(wokenThird(), 1);
    EXPECT_LE(wokenThird(), 2);
    EXPECT_EQ(PeerUnlock(third, name).code, Unlocked);
    EXPECT_EQ(ParseAnswer(behind.Reply()).code, LockTaken);
    EXPECT_EQ(PeerUnlock(behind, name).code, Unlocked);
}

// Its place is kept for the return grace (500 ms), then given up.
TEST(ClusterLock, AWaiterThatGivesUpLeavesNoKeyBehind) {
    const Text name = UniqueName("gaveup");
    ASSERT_EQ(TimedLock(name, "holder").code, LockTaken);
    Peer waiter;
    EXPECT_EQ(PeerLock(waiter, name, "waiter").code, LockHeldElsewhere);
    const auto start = std::chrono::steady_clock::now();
    while (LockKeys(name).size() > 1u && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(LockKeys(name).size(), 1u);
    ASSERT_EQ(TimedUnlock(name).code, Unlocked);
    EXPECT_TRUE(LockKeys(name).empty());
}

// The design's callers call Lock again as soon as its wait ran out: within
// the return grace a caller comes back to its place, ahead of those that
// joined the line meanwhile.
TEST(ClusterLock, AWaiterThatComesBackWithinTheGraceKeepsItsPlace) {
    const Text name = UniqueName("comeback");
    Peer holder, waiter, later;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    ASSERT_EQ(ParseAnswer(waiter.Ask("acquire " + ToUtf8(name) + " waiter 300")).code, LockHeldElsewhere);
    later.Send("acquire " + ToUtf8(name) + " later 6000");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in line behind the kept place
    waiter.Send("acquire " + ToUtf8(name) + " waiter 6000");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(PeerUnlock(holder, name).code, Unlocked);
    const Answer back = ParseAnswer(waiter.Reply());
    EXPECT_EQ(back.code, LockTaken);
    EXPECT_EQ(back.holder, "waiter");
    EXPECT_EQ(PeerUnlock(waiter, name).code, Unlocked);
    const Answer next = ParseAnswer(later.Reply());
    EXPECT_EQ(next.code, LockTaken);
    EXPECT_EQ(PeerUnlock(later, name).code, Unlocked);
}

// A place not claimed again holds the line up no longer than the grace,
// even when the lock was handed to it meanwhile.
TEST(ClusterLock, AKeptPlaceHandedTheLockHoldsTheLineUpAtMostTheGrace) {
    const Text name = UniqueName("notback");
    Peer holder, waiter, later;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    ASSERT_EQ(ParseAnswer(waiter.Ask("acquire " + ToUtf8(name) + " waiter 300")).code, LockHeldElsewhere);
    later.Send("acquire " + ToUtf8(name) + " later 6000");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(PeerUnlock(holder, name).code, Unlocked);  // to the kept place
    const Answer next = ParseAnswer(later.Reply());
    EXPECT_EQ(next.code, LockTaken);
    EXPECT_LT(next.elapsedMs, 500 + kAtOnceMs);
    EXPECT_EQ(next.holder, "later");
    EXPECT_EQ(RecordedOwner(name), "later");
    EXPECT_EQ(LockKeys(name).size(), 1u);
    EXPECT_EQ(PeerUnlock(later, name).code, Unlocked);
}

// Acquire's wait in cluster mode: none (whether the holder is another
// process or another thread of this one), short ones, and one without end that outlasts
// Lock's two seconds; a contender that gave up leaves no key.
TEST(ClusterLock, AcquireWaitsAsLongAsItIsAsked) {
    const Text name = UniqueName("acquire");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    const Answer atOnce = TimedAcquire(name, "me", 0);
    EXPECT_EQ(atOnce.code, LockHeldElsewhere);
    EXPECT_LT(atOnce.elapsedMs, 1000);
    EXPECT_EQ(atOnce.holder, "holder");
    EXPECT_EQ(LockKeys(name).size(), 1u);  // a wait of no time takes no place
    // ...not even for a moment: it writes nothing.
    const std::int64_t before = StoreRevision();
    EXPECT_EQ(TimedAcquire(name, "me", 0).code, LockHeldElsewhere);
    EXPECT_EQ(StoreRevision(), before);
    // A short wait ends no earlier than asked (nor much later).
    for (const std::uint32_t waitMs : {50u, 200u}) {
        const Answer waited = TimedAcquire(name, "me", waitMs);
        EXPECT_EQ(waited.code, LockHeldElsewhere) << waitMs;
        EXPECT_GE(waited.elapsedMs, long(waitMs));
        EXPECT_LT(waited.elapsedMs, long(waitMs) + kAtOnceMs);
        EXPECT_EQ(waited.holder, "holder") << waitMs;
    }

    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return PeerUnlock(holder, name).code;
    });
    const Answer unbounded = TimedAcquire(name, "me", VARNO_INFINITE);
    EXPECT_EQ(release.get(), Unlocked);
    EXPECT_EQ(unbounded.code, LockTaken);
    EXPECT_GE(unbounded.elapsedMs, 2400);
    EXPECT_EQ(unbounded.holder, "me");

    const Answer otherThread = OnNewThread([&] { return TimedAcquire(name, "thread", 0); });
    EXPECT_EQ(otherThread.code, LockHeldElsewhere);
    EXPECT_LT(otherThread.elapsedMs, 1000);
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

TEST(ClusterLock, HostileNamesAreLocksOfTheirOwn) {
    const Text base = UniqueName("hostile");
    const Text tails[] = {u"/../../etc",   u"%2F",     Text(u"\x01\x1F\x7F", 3),
                          u"\xDFFF\xD800", u"\\..\\x", u" \u00E9\U0001F512"};
    Peer peer;
    for (const Text& tail : tails) {
        const Text name = base + tail;
        ASSERT_EQ(TimedLock(name, "holder").code, LockTaken) << ToToken(name);
        const Answer seen = PeerLockToken(peer, name, "peer");
        EXPECT_EQ(seen.code, LockHeldElsewhere) << ToToken(name);
        EXPECT_EQ(seen.holder, "holder");
        // The holder's key, and the peer's place kept for its return.
        const std::vector<std::string> keys = LockKeys(name);
        ASSERT_GE(keys.size(), 1u);
        ASSERT_LE(keys.size(), 2u);
        for (const std::string& key : keys) EXPECT_EQ(key.rfind(RunPrefix() + "lock/", 0), 0u);
        // The base name alone is another lock, free all along.
        EXPECT_EQ(PeerLockToken(peer, base, "peer").code, LockTaken);
        EXPECT_EQ(ParseAnswer(peer.Ask("unlock " + ToToken(base))).code, Unlocked);
        EXPECT_EQ(TimedUnlock(name).code, Unlocked);
    }
    // Names that differ in case are two locks with one record, as locally.
    const Text lower = base + u"-case", upper = base + u"-CASE";
    ASSERT_EQ(TimedLock(lower, "lower").code, LockTaken);
    ASSERT_EQ(PeerLockToken(peer, upper, "upper").code, LockTaken);
    EXPECT_EQ(RecordedOwner(lower), "upper");
    EXPECT_EQ(ParseAnswer(peer.Ask("unlock " + ToToken(upper))).code, Unlocked);
    EXPECT_EQ(TimedUnlock(lower).code, Unlocked);
}

TEST(ClusterLock, LongOwnerNamesAreCutWithoutSplittingAPair) {
    const Text name = UniqueName("owner");
    Text owner(254, u'o');
    owner += u"\xD83D\xDD12tail";
    const VarnoChar* holder = nullptr;
    ASSERT_EQ(Lock(1, name.c_str(), owner.c_str(), nullptr, &holder), LockTaken);
    EXPECT_EQ(Text(holder), Text(254, u'o'));
    const auto record = ReadRecord(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->owner, Text(254, u'o'));
    EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

TEST(ClusterLock, SixtyFiveLocksAreOneTooMany) {
    std::vector<Text> names;
    for (int i = 0; i < 64; ++i) {
        names.push_back(UniqueName("many"));
        ASSERT_EQ(TimedLock(names.back(), "holder").code, LockTaken);
    }
    const Text extra = UniqueName("extra");
    EXPECT_EQ(TimedLock(extra, "holder").code, ErrorCreateFailed);
    EXPECT_TRUE(LockKeys(extra).empty());
    for (const Text& name : names) EXPECT_EQ(TimedUnlock(name).code, Unlocked);
}

// Never a silent fall-back to local locks, which would not exclude anyone
// on another machine.
TEST(ClusterLock, ASettingThatDoesNotParseRefusesEveryCall) {
    const std::string urls = std::getenv("VARNO_CLUSTER");
    setenv("VARNO_CLUSTER", "ftp://127.0.0.1:2379", 1);
    Peer peer;
    setenv("VARNO_CLUSTER", urls.c_str(), 1);
    const Text name = UniqueName("badsetting");
    const Answer locked = PeerLock(peer, name, "peer");
    EXPECT_EQ(locked.code, ErrorCreateFailed);
    EXPECT_LT(locked.elapsedMs, kAtOnceMs);
    EXPECT_EQ(locked.holder, std::nullopt);
    EXPECT_EQ(PeerUnlock(peer, name).code, ErrorCreateFailed);
    EXPECT_FALSE(ReadRecord(name).has_value());
}

// A child made by fork has no lock of its parent's, gives none of them up
// when it ends, and takes locks of its own.
TEST(ClusterLock, AForkedChildNeitherHoldsNorReleasesItsParentsLocks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#endif
    const Text held = UniqueName("fork-held");
    const Text own = UniqueName("fork-own");
    ASSERT_EQ(TimedLock(held, "parent").code, LockTaken);
    const pid_t child = fork();
    if (child == 0) {
        int failures = 0;
        const VarnoChar* holder = nullptr;
        if (Lock(1, own.c_str(), VARNO_TEXT("child"), nullptr, &holder) != LockTaken) failures |= 1;
        if (Unlock(1, own.c_str()) != Unlocked) failures |= 2;
        if (Unlock(1, held.c_str()) != ErrorStillHeld) failures |= 4;  // the parent's, not ours
        std::exit(failures);                                           // the library's exit-time work runs
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(LockKeys(held).size(), 1u);
    EXPECT_EQ(ReadRecord(held)->state, cluster::HolderState::Held);
    EXPECT_EQ(TimedUnlock(held).code, Unlocked);
}

// A child forked while another thread of its parent is making the process's
// cluster state (held up here in reading its CA file, a FIFO) makes its own
// and takes its locks: no lock of that making is inherited taken.
TEST(ClusterLock, AChildForkedWhileTheClusterStateIsMadeTakesItsOwnLocks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#endif
    const Text own = UniqueName("fork-making");
    const std::string fifo = (std::filesystem::temp_directory_path() / ToUtf8(UniqueName("fork-ca"))).string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto setting = [](const char* name) { return std::getenv(name) ? std::string(std::getenv(name)) : ""; };
    const std::string urls = setting("VARNO_CLUSTER"), authority = setting("VARNO_CLUSTER_CA");
    const pid_t maker = fork();
    if (maker == 0) {
        alarm(20);
        setenv("VARNO_CLUSTER", "https://127.0.0.1:1", 1);
        setenv("VARNO_CLUSTER_CA", fifo.c_str(), 1);
        std::thread making([] { Lock(1, VARNO_TEXT("fork-making-state"), VARNO_TEXT("maker"), nullptr, nullptr); });
        // A writer that can open the FIFO finds the making thread reading it,
        // and keeps it reading for as long as the writer stays open.
        int writer = -1;
        while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) usleep(1000);
        const pid_t child = fork();
        if (child == 0) {
            alarm(3);  // a child that hangs ends by SIGALRM
            setenv("VARNO_CLUSTER", urls.c_str(), 1);
            if (authority.empty())
                unsetenv("VARNO_CLUSTER_CA");
            else
                setenv("VARNO_CLUSTER_CA", authority.c_str(), 1);
            const bool done = Lock(1, own.c_str(), VARNO_TEXT("child"), nullptr, nullptr) == LockTaken &&
                              Unlock(1, own.c_str()) == Unlocked;
            _exit(done ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        close(writer);
        making.join();
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    ASSERT_GT(maker, 0);
    int status = -1;
    ASSERT_EQ(waitpid(maker, &status, 0), maker);
    unlink(fifo.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each process is given the members in another order, so the contenders
// reach the cluster through different members.
TEST(ClusterLock, SixteenProcessesCountWithoutOverlap) {
    constexpr int kProcesses = 16, kTurns = 20;
    const Text name = UniqueName("counter");
    const std::filesystem::path folder = RunFolder() / ("counter-" + ToUtf8(name));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "counter") << 0;
    const std::string urls = std::getenv("VARNO_CLUSTER");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kProcesses; ++i) {
        std::string order = TheCluster().Urls(i % TheCluster().size());
        if (i % 2 == 1) {  // and reversed, for the other half
            order = TheCluster().Url((i + 2) % 3) + "," + TheCluster().Url((i + 1) % 3) + "," + TheCluster().Url(i % 3);
        }
        setenv("VARNO_CLUSTER", order.c_str(), 1);
        peers.push_back(std::make_unique<Peer>());
    }
    setenv("VARNO_CLUSTER", urls.c_str(), 1);
    for (auto& peer : peers) peer->Send("count " + ToUtf8(name) + " " + folder.string() + " " + std::to_string(kTurns));
    for (auto& peer : peers) EXPECT_EQ(peer->Reply(), "done 0");
    int total = -1;
    std::ifstream(folder / "counter") >> total;
    EXPECT_EQ(total, kProcesses * kTurns);
}

}  // namespace
}  // namespace varno::test
