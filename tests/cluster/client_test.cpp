// The HTTP and gateway client against the real cluster, and the encodings
// below them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "cluster/cluster_main.h"
#include "cluster/etcd.h"
#include "cluster/names.h"
#include "cluster/record.h"
#include "cluster/relay.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

// The deadline is a point in time, not a length, so each request asks for a new one; a stored
// value would leave later requests only what earlier ones had not used.
Deadline Soon() { return Clock::now() + std::chrono::seconds(2); }

TEST(Endpoints, ParseWhatUsersWrite) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:2379", true, "127.0.0.1", 2379},
        {"http://host7:23790/", true, "host7", 23790},
        {"host7", true, "host7", 2379},
        {"http://[::1]:2380", true, "::1", 2380},
        {"https://host7:2379", true, "host7", 2379},
        {"ftp://host7:2379", false, "", 0},
        {"http://host7:0", false, "", 0},
        {"http://host7:70000", false, "", 0},
        {"http://host7:23x", false, "", 0},
        {"http://host7:2379/v3", false, "", 0},
        {"http://:2379", false, "", 0},
    };
    for (const Case& c : cases) {
        Endpoint endpoint;
        EXPECT_EQ(ParseEndpoint(c.url, &endpoint), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(endpoint.host, c.host) << c.url;
            EXPECT_EQ(endpoint.port, c.port) << c.url;
            // As the Host header names it, it reads back the same.
            Endpoint named;
            EXPECT_TRUE(ParseEndpoint("http://" + HostAndPort(endpoint), &named)) << c.url;
            EXPECT_EQ(named.host, endpoint.host) << c.url;
            EXPECT_EQ(named.port, endpoint.port) << c.url;
        }
    }
    Endpoint six;
    six.host = "::1";
    six.port = 2380;
    EXPECT_EQ(HostAndPort(six), "[::1]:2380");
    // A refused list says why, for the user who wrote it.
    const struct {
        const char* urls;
        const char* why;
    } refused[] = {
        {"", "names no member URL"},
        {" , ", "names no member URL"},
        {"http://a:1,ftp://b:2", "member ftp://b:2 is no http://HOST:PORT or https://HOST:PORT URL"},
        {"http://a:1,https://b:2", "mixes http:// and https:// members"},
        {"https://a:1, http://b:2", "mixes http:// and https:// members"},
    };
    EtcdClient client;
    for (const auto& c : refused) {
        EXPECT_FALSE(client.Configure(c.urls)) << c.urls;
        EXPECT_NE(client.Refusal().find(c.why), std::string::npos) << c.urls << ": " << client.Refusal();
        EXPECT_EQ(client.MemberCount(), 0u) << c.urls;
    }
    EXPECT_TRUE(client.Configure(" http://a:1 , http://b:2 ,"));
    EXPECT_EQ(client.MemberCount(), 2u);
    EXPECT_EQ(client.Refusal(), "");
}

TEST(Encodings, Base64RoundTripsEveryLength) {
    std::string bytes;
    // The string grows after the check, so the rounds cover lengths 0 to 69, the empty input and
    // each padding case included.
    for (int length = 0; length < 70; ++length) {
        std::string back;
        ASSERT_TRUE(FromBase64(Base64(bytes), &back));
        EXPECT_EQ(back, bytes);
        // The sum wraps at a byte: 200, 237, then 274 as 18. Both high and low bytes therefore go
        // through the encoding.
        bytes += static_cast<char>(length * 37 + 200);
    }
    EXPECT_EQ(Base64("varno"), "dmFybm8=");
    std::string ignored;
    EXPECT_FALSE(FromBase64("dm*y", &ignored));
}

TEST(Encodings, HostileNamesStayInsideTheirFolder) {
    // Separators, the escape sign itself, a control character, a space and two lone surrogates.
    // The surrogates have no UTF-8 form, so a detour through UTF-8 would not give the same units
    // back.
    const Units names[] = {u"a/b", u"../../x", u"%2F", u"a\u0001b", u"\xD800", u"\xDC00z", u" ", u"a%"};
    KeySpace keys{"p/"};
    for (const Units& name : names) {
        const std::string encoded = EncodeUnits(name.data(), name.size());
        EXPECT_EQ(encoded.find('/'), std::string::npos);
        // Only visible ASCII passes; where char is signed, a byte above 0x7F is negative and fails
        // the first comparison.
        for (const char c : encoded) EXPECT_TRUE(c > 0x20 && c < 0x7F);
        Units back;
        ASSERT_TRUE(DecodeUnits(encoded, &back));
        EXPECT_EQ(back, name);
        const std::string folder = keys.LockFolder(name.data(), name.size());
        EXPECT_EQ(folder.rfind("p/lock/", 0), 0u);
        // The search starts just behind the seven characters of "p/lock/". The next slash has to
        // be the last character, so the name makes up exactly one level and its folder's range
        // cannot reach into another name's.
        EXPECT_EQ(folder.find('/', 7), folder.size() - 1);
    }
    Units decoded;
    EXPECT_FALSE(DecodeUnits("%0041", &decoded));  // 'A' has one spelling
    EXPECT_FALSE(DecodeUnits("a/b", &decoded));
    // An escape takes four hex digits, as in "%0041", so this one is cut short.
    EXPECT_FALSE(DecodeUnits("%00", &decoded));
    // Records are found without regard to case; locks keep theirs.
    const Units lower = u"night-ωmega-ы-é", upper = u"NIGHT-ΩMEGA-Ы-É";
    // Greek, Cyrillic and accented letters are in the names because folding ASCII alone would pass
    // with plain ones.
    EXPECT_EQ(keys.RecordKey(lower.data(), lower.size()), keys.RecordKey(upper.data(), upper.size()));
    EXPECT_NE(keys.LockFolder(lower.data(), lower.size()), keys.LockFolder(upper.data(), upper.size()));
}

TEST(Encodings, RecordsRoundTrip) {
    // Line breaks part the fields of a record, so a name with a line break of its own must be
    // escaped, or it would read back as an extra field.
    HolderRecord record{HolderState::Abandoned, "p/lock/x/00ab", u"x/\n", u"alice \xD800"};
    HolderRecord back;
    ASSERT_TRUE(ParseRecord(FormatRecord(record), &back));
    EXPECT_EQ(back.state, record.state);
    EXPECT_EQ(back.lockKey, record.lockKey);
    EXPECT_EQ(back.lockName, record.lockName);
    EXPECT_EQ(back.owner, record.owner);
    // In turn: nothing at all, a state without its fields, an unknown state, a field too many, and
    // a name with a raw slash.
    for (const char* bad : {"", "held", "gone\nk\nx\ny", "held\nk\nx\ny\nz", "held\nk\nx/\ny"}) {
        EXPECT_FALSE(ParseRecord(bad, &back)) << bad;
    }
}

// googletest builds a new fixture for each test, so no test inherits another's connection. The
// cluster must be up before SetUp, which main sees to by creating it ahead of RUN_ALL_TESTS.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client_.Configure(TheCluster().Urls())); }
    // The "client/" level keeps these keys apart from the lock folders, which lie under "lock/" in
    // the same prefix.
    std::string Key(const std::string& tail) { return RunPrefix() + "client/" + tail; }
    EtcdClient client_;
};

TEST_F(Gateway, PutsAndReadsBackOnOneKeptConnection) {
    for (int i = 0; i < 20; ++i) {
        Json answer;
        // The first value is empty and the last has 19000 bytes, which is 25336 characters in
        // Base64.
        const std::string value(std::size_t(i) * 1000, char('a' + i % 26));  // answers in several reads
        ASSERT_EQ(client_.Call("/v3/kv/put", {{"key", Base64(Key("kv"))}, {"value", Base64(value)}}, Soon(), &answer),
                  CallResult::Ok);
        ASSERT_EQ(client_.Call("/v3/kv/range", {{"key", Base64(Key("kv"))}}, Soon(), &answer), CallResult::Ok);
        const Json* kvs = Member(answer, "kvs");
        ASSERT_NE(kvs, nullptr);
        EXPECT_EQ(Bytes((*kvs)[0], "value"), value);
    }
}

TEST_F(Gateway, ATransactionComparesAWholeRange) {
    const std::string folder = Key("range/");
    // A create revision of 0 stands for a key that does not exist, so the comparison over the
    // range holds only while the folder is empty. The first run then puts "a" there, and the same
    // transaction fails the second time.
    const Json txn = {{"compare",
                       {{{"key", Base64(folder)},
                         {"range_end", Base64(FolderEnd(folder))},
                         {"target", "CREATE"},
                         {"create_revision", "0"}}}},
                      {"success", {{{"request_put", {{"key", Base64(folder + "a")}, {"value", ""}}}}}}};
    Json answer;
    ASSERT_EQ(client_.Call("/v3/kv/txn", txn, Soon(), &answer), CallResult::Ok);
    EXPECT_TRUE(Member(answer, "succeeded") != nullptr);
    ASSERT_EQ(client_.Call("/v3/kv/txn", txn, Soon(), &answer), CallResult::Ok);
    EXPECT_EQ(Member(answer, "succeeded"), nullptr);  // false is left out
}

TEST_F(Gateway, LeasesAreGrantedKeptAndRevoked) {
    Json answer;
    ASSERT_EQ(client_.Call("/v3/lease/grant", {{"TTL", "5"}}, Soon(), &answer), CallResult::Ok);
    const std::int64_t lease = Number(answer, "ID");
    ASSERT_NE(lease, 0);
    ASSERT_EQ(client_.Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, Soon(), &answer), CallResult::Ok);
    // Keepalive is a streaming call, so the gateway wraps its answer in "result", unlike the
    // answer to a grant.
    ASSERT_NE(Member(answer, "result"), nullptr);
    EXPECT_GT(Number(*Member(answer, "result"), "TTL"), 0);
    ASSERT_EQ(client_.Call("/v3/lease/revoke", {{"ID", std::to_string(lease)}}, Soon(), &answer), CallResult::Ok);
    // Renewing a lease that is gone is still answered with Ok; only the TTL of 0 tells, so a
    // caller has to look at it.
    ASSERT_EQ(client_.Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, Soon(), &answer), CallResult::Ok);
    EXPECT_EQ(Number(*Member(answer, "result"), "TTL"), 0);
}

TEST_F(Gateway, AWatchSeesADeletionThenTimesOut) {
    Json answer;
    ASSERT_EQ(client_.Call("/v3/kv/put", {{"key", Base64(Key("watched"))}, {"value", ""}}, Soon(), &answer),
              CallResult::Ok);
    // Watching from the revision after the put leaves out the put itself but misses nothing later,
    // even a deletion that comes before the watch is set up.
    const std::int64_t revision = Number(*Member(answer, "header"), "revision");
    std::thread deleter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The thread has a client of its own, since client_ is busy waiting in AwaitDelete
        // meanwhile.
        EtcdClient other;
        other.Configure(TheCluster().Urls(1));
        Json ignored;
        other.Call("/v3/kv/deleterange", {{"key", Base64(Key("watched"))}}, Soon(), &ignored);
    });
    const auto start = Clock::now();
    EXPECT_EQ(client_.AwaitDelete(Key("watched"), revision + 1, Soon()), WatchResult::Deleted);
    // The clock starts after the thread does, so part of its 200 ms may already have passed; 150
    // allows for that.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    deleter.join();
    // A deletion that came before the watch is found in the history.
    EXPECT_EQ(client_.AwaitDelete(Key("watched"), revision + 1, Soon()), WatchResult::Deleted);
    const auto waitStart = Clock::now();
    EXPECT_EQ(client_.AwaitDelete(Key("never"), revision + 1, Clock::now() + std::chrono::milliseconds(300)),
              WatchResult::TimedOut);
    EXPECT_GE(Clock::now() - waitStart, std::chrono::milliseconds(290));
}

// The two watches of a waiter: the key before it and its own. A commit that
// deletes the one and writes the other is a hand-over, whichever watch's
// message comes first; a deletion alone is reported alone; a commit to any
// other key wakes neither watch.
TEST_F(Gateway, AWatchOfTwoKeysSeesAHandOverADeletionAndNothingElse) {
    const auto put = [&](const std::string& key) {
        Json answer;
        EXPECT_EQ(client_.Call("/v3/kv/put", {{"key", Base64(key)}, {"value", "dg=="}}, Soon(), &answer),
                  CallResult::Ok);
        return Number(*Member(answer, "header"), "revision");
    };
    const auto commit = [&](const std::vector<Operation>& operations) {
        Txn txn;
        for (const Operation& operation : operations) txn.Then(operation);
        Json answer;
        EXPECT_EQ(client_.Call("/v3/kv/txn", txn.ToJson(), Soon(), &answer), CallResult::Ok);
    };
    const std::string ahead = Key("two/ahead"), mine = Key("two/mine"), other = Key("two/other");
    put(ahead);
    const std::int64_t from = put(mine) + 1;
    put(other);
    // Commits to another key, and a write of the key ahead: nothing awaited.
    commit({Operation::Put(other, "x")});
    commit({Operation::Delete(other)});
    commit({Operation::Put(ahead, "again")});
    bool withPut = true;
    EXPECT_EQ(client_.AwaitDeleteOrPut(ahead, mine, from, Clock::now() + std::chrono::milliseconds(300), &withPut),
              WatchResult::TimedOut);
    EXPECT_FALSE(withPut);
    // A hand-over: the key ahead deleted and ours written in one commit.
    for (int round = 0; round < 5; ++round) {
        const std::string before = Key("two/ahead-" + std::to_string(round));
        const std::string next = Key("two/mine-" + std::to_string(round));
        put(before);
        const std::int64_t start = put(next) + 1;
        commit({Operation::Delete(before), Operation::Touch(next)});
        withPut = false;
        EXPECT_EQ(client_.AwaitDeleteOrPut(before, next, start, Soon(), &withPut), WatchResult::Deleted);
        EXPECT_TRUE(withPut) << "round " << round;
    }
    // The key ahead deleted alone: reported, without a write.
    commit({Operation::Delete(ahead)});
    withPut = true;
    const auto waited = Clock::now();
    EXPECT_EQ(client_.AwaitDeleteOrPut(ahead, mine, from, Soon(), &withPut), WatchResult::Deleted);
    EXPECT_FALSE(withPut);
    EXPECT_LT(Clock::now() - waited, std::chrono::milliseconds(1000));
}

TEST_F(Gateway, AnUnreachableClusterIsSaidToBeWithinTheDeadline) {
    EtcdClient nobody;
    // Port 1 on loopback: refused at once, every time.
    ASSERT_TRUE(nobody.Configure("http://127.0.0.1:1"));
    Json answer;
    const auto start = Clock::now();
    EXPECT_EQ(nobody.Call("/v3/kv/range", {{"key", "AA=="}}, Clock::now() + std::chrono::milliseconds(300), &answer),
              CallResult::Unreachable);
    // The bound is wider than the 300 ms deadline to leave room for a busy machine, yet still
    // catches a call that ignores its deadline.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    // A dead member first in line costs nothing but the refusal.
    EtcdClient partly;
    ASSERT_TRUE(partly.Configure("http://127.0.0.1:1," + TheCluster().Urls()));
    EXPECT_EQ(partly.Call("/v3/kv/range", {{"key", "AA=="}}, Soon(), &answer), CallResult::Ok);
}

// Every member far away: each answer comes 400 ms after its request.
class FarMembers : public ::testing::Test {
protected:
    static constexpr auto kDelay = std::chrono::milliseconds(400);
    void SetUp() override {
        std::string urls;
        for (int i = 0; i < TheCluster().size(); ++i) {
            links_.push_back(std::make_unique<Relay>(TheCluster().Url(i), kDelay));
            urls += (urls.empty() ? "" : ",") + links_.back()->Url();
        }
        ASSERT_TRUE(client_.Configure(urls));
    }
    CallResult Read(std::chrono::milliseconds within) {
        Json answer;
        return client_.Call("/v3/kv/range", {{"key", Base64(RunPrefix() + "far")}}, Clock::now() + within, &answer);
    }
    // The links that any connection went through.
    int LinksUsed() const {
        int used = 0;
        for (const auto& link : links_) used += link->Connections() > 0 ? 1 : 0;
        return used;
    }
    std::vector<std::unique_ptr<Relay>> links_;
    EtcdClient client_;
};

// A call shorter than three answers but longer than one: once the client
// has seen what its members take, the first member asked gets the time it
// needs instead of a third of the call, and the call is answered.
TEST_F(FarMembers, ACallGivesAMemberTheTimeItHasTakenBefore) {
    ASSERT_EQ(Read(std::chrono::seconds(5)), CallResult::Ok) << client_.Failure();
    for (int i = 0; i < 4; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(Read(std::chrono::milliseconds(1000)), CallResult::Ok) << i << ": " << client_.Failure();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1100)) << i;
    }
}

// Calls that end before a slow member could answer fail, within their
// time, but do not count against it: the client stays with it, and the
// next call with time enough is answered by it.
TEST_F(FarMembers, ACallCutShortByItsOwnEndLeavesTheMemberPreferred) {
    ASSERT_EQ(Read(std::chrono::seconds(5)), CallResult::Ok) << client_.Failure();
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(Read(std::chrono::milliseconds(150)), CallResult::Unreachable) << i;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250)) << i;
    }
    ASSERT_EQ(Read(std::chrono::seconds(5)), CallResult::Ok) << client_.Failure();
    EXPECT_EQ(LinksUsed(), 1);
}

// Processes started one after another ask different members first, so that
// the connections and keep-alives of many processes spread over the
// cluster; each still fails over when its first member is gone.
TEST(MemberChoice, ProcessesSpreadOverTheMembers) {
    std::vector<std::unique_ptr<Relay>> links;
    std::string urls = "http://127.0.0.1:1";  // refused at once: every process fails over from it
    for (int i = 0; i < TheCluster().size(); ++i) {
        links.push_back(std::make_unique<Relay>(TheCluster().Url(i), std::chrono::milliseconds(0)));
        urls += "," + links.back()->Url();
    }
    constexpr int kProcesses = 40;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            EtcdClient client;
            if (!client.Configure(urls)) _exit(3);
            Json answer;
            const CallResult result = client.Call("/v3/kv/range", {{"key", Base64(RunPrefix() + "spread")}},
                                                  Clock::now() + std::chrono::seconds(5), &answer);
            _exit(result == CallResult::Ok ? 0 : 4);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Four members, the refusing one among them: about ten processes start at
    // each; the refusing one's go on to the next. Every live member is
    // asked first by some.
    for (std::size_t i = 0; i < links.size(); ++i) {
        EXPECT_GE(links[i]->Connections(), 4) << "member " << i;
        EXPECT_LT(links[i]->Connections(), kProcesses - 8) << "member " << i;
    }
}

}  // namespace
}  // namespace varno::test
