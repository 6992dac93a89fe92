// The varno tool in cluster mode: its commands and exit codes, the fencing
// token handed to the command, --cluster, a lease lost under run, a cluster
// that does not answer, and the key prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_records.h"
#include "cluster/etcdctl_lock.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

// Runs the varno executable as a child process and checks what a script would see of it: exit
// status, standard output and standard error. Each test works on a lock name of its own, brings
// that lock into a state through the tool itself, a Peer or an etcdctl holder, then calls Tool()
// and compares the Ran it returns. Tool() blocks until the child has ended, so a test that must
// act while the command still runs calls it from another thread. Two loopback servers, one silent
// and one relaying a single connection, play members that stall.
struct Ran {
    int status = -1;
    std::string out, err;
};

// The tool is looked for beside the test binary, whatever the working directory: /build/tests
// gives /build/varno. readlink writes no terminator, hence the explicit length. If it fails the
// path is empty, rfind gives npos, npos + 1 wraps to 0, and the result is plain "varno".
std::string ToolPath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "varno";
}

// Takes over fd: reads until end of file or an error, then closes it. End of file comes only when
// every copy of the pipe's write end is closed, the parent's own included.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// Runs the tool with arguments; with cluster false, VARNO_CLUSTER is unset
// for it; environment holds NAME=value settings of its own.
Ran Tool(std::vector<std::string> arguments, bool cluster = true, std::vector<std::string> environment = {}) {
    arguments.insert(arguments.begin(), ToolPath());
    // argv points into the strings of arguments, so that vector must not change from here until
    // execv.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the program started here and out of children that
    // another thread's Tool() starts at the same time, which would otherwise hold off end of file.
    // The copies dup2 makes lose the flag, so descriptors 1 and 2 survive execv.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // This runs in the child after fork, so the test's own environment keeps VARNO_CLUSTER.
        if (!cluster) unsetenv("VARNO_CLUSTER");
        // putenv stores the pointer, not a copy. The strings live in the child's copy of
        // environment, which lasts until execv.
        for (std::string& setting : environment) putenv(setting.data());
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers
        // inherited from the test process, which must run in the parent alone.
        _exit(127);
    }
    // The parent must give up its write ends before draining, or the reads below would never see
    // end of file.
    close(out[1]);
    close(err[1]);
    Ran ran;
    // Both pipes are read at once. Reading one to its end first could hang: a child blocked on the
    // other, full pipe would never close the first. The thread writes only ran.err and this one
    // only ran.out, and the join comes before ran is returned.
    std::thread errors([&] { ran.err = Drain(err[0]); });
    ran.out = Drain(out[0]);
    errors.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal gives -1, which no exit status can equal.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

TEST(ClusterTool, RunHoldsTheLockAndHandsTheCommandAGrowingFencingToken) {
    const std::string name = ToUtf8(UniqueName("tool-run"));
    const Ran first = Tool({"run", name, "--owner", "job", "--", "sh", "-c", "echo \"$VARNO_FENCING_TOKEN\""});
    ASSERT_EQ(first.status, 0) << first.err;
    const Ran second = Tool({"run", name, "--", "sh", "-c", "echo \"$VARNO_FENCING_TOKEN\""});
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_FALSE(first.out.empty());
    // Compared as numbers, since as text "10" would sort before "9". stoll stops at the newline
    // echo adds.
    EXPECT_LT(std::stoll(first.out), std::stoll(second.out));
    // While the command runs, the lock is held, and named.
    const Ran inside = Tool({"run", name, "--owner", "job", "--", ToolPath(), "status", name});
    // This 1 is the inner status command's answer for a held lock, passed on by run as the
    // command's own exit status. The output below tells it from a conflict, which would have kept
    // the inner command from running.
    EXPECT_EQ(inside.status, 1);
    EXPECT_EQ(inside.out, name + " is held by job\n");
    EXPECT_EQ(Tool({"run", name, "--", "sh", "-c", "exit 7"}).status, 7);
    // Status 0 means free: run gave the lock up although its command had failed with 7.
    EXPECT_EQ(Tool({"status", name}).status, 0);
}

TEST(ClusterTool, ConflictsNameTheHolder) {
    const Text name = UniqueName("tool-held");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "alice@host7").code, LockTaken);
    const Ran run = Tool({"run", ToUtf8(name), "--", "true"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, ToUtf8(name) + " is held by alice@host7\n");
    // The option replaces the 1 of the run above, so a script can tell a conflict from a command
    // that itself exits with 1.
    EXPECT_EQ(Tool({"run", ToUtf8(name), "--conflict-exit-code", "9", "--", "true"}).status, 9);
    const Ran holderOf = Tool({"holder", ToUtf8(name)});
    EXPECT_EQ(holderOf.status, 0);
    EXPECT_EQ(holderOf.out, "alice@host7\n");
    const Ran status = Tool({"status", ToUtf8(name)});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, ToUtf8(name) + " is held by alice@host7\n");
    const Ran list = Tool({"list", "--json"});
    EXPECT_EQ(list.status, 0);
    // Searched for rather than compared whole, because the list may hold other tests' locks too.
    EXPECT_NE(list.out.find("{\"lock\": \"" + ToUtf8(name) + "\", \"state\": \"held\", \"holder\": \"alice@host7\"}"),
              std::string::npos)
        << list.out;
    // For scripts: the state, the holder, the lock's folder in the key space
    // and the holder's fencing token.
    const Ran json = Tool({"status", "--json", "--", ToUtf8(name)});
    EXPECT_EQ(json.status, 1);
    const std::string fields =
        "{\"lock\": \"" + ToUtf8(name) + "\", \"state\": \"held\", \"holder\": \"alice@host7\", ";
    // rfind with position 0 tests for a prefix: it can match only at the start.
    EXPECT_EQ(json.out.rfind(fields + "\"cluster_key\": \"", 0), 0u) << json.out;
    const std::size_t token = json.out.find("\"fencing_token\": ");
    ASSERT_NE(token, std::string::npos) << json.out;
    // 17 is the length of the text searched for, quotes, colon and space included, so this is the
    // value's first character. A digit there shows a bare number, not a quoted string. The cast is
    // needed because isdigit is undefined for negative char values.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(json.out[token + 17]))) << json.out;
    const Ran holderJson = Tool({"holder", "--json", ToUtf8(name)});
    EXPECT_EQ(holderJson.status, 0);
    EXPECT_EQ(
        holderJson.out.rfind("{\"lock\": \"" + ToUtf8(name) + "\", \"holder\": \"alice@host7\", \"cluster_key\": ", 0),
        0u)
        << holderJson.out;
    EXPECT_EQ(PeerUnlock(holder, name).code, Unlocked);
    EXPECT_EQ(Tool({"status", ToUtf8(name)}).status, 0);
    // For a name never locked there is no holder to print, and that is 2, apart from the 1 of a
    // conflict.
    EXPECT_EQ(Tool({"holder", ToUtf8(UniqueName("tool-never"))}).status, 2);
}

TEST(ClusterTool, StatusSaysAbandonedOnceAKilledHoldersLeaseEnds) {
    const Text name = UniqueName("tool-abandoned");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    // The holder ends without unlocking, so its key stays until the lease runs out and status goes
    // on saying held for a while.
    holder.Kill();
    Ran status;
    const auto start = std::chrono::steady_clock::now();
    // Asks again as long as the answer is held, for up to six seconds. Any other status ends the
    // loop, so a wrong one shows up in the check for 3 below.
    do {
        status = Tool({"status", ToUtf8(name)});
    } while (status.status == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6));
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.out, ToUtf8(name) + " is abandoned (last held by holder)\n");
    // An abandoned lock can be taken without any repair, and the clean release after it brings
    // status back to 0.
    EXPECT_EQ(Tool({"run", ToUtf8(name), "--", "true"}).status, 0);
    EXPECT_EQ(Tool({"status", ToUtf8(name)}).status, 0);
}

TEST(ClusterTool, TheClusterOptionSelectsClusterMode) {
    const std::string name = ToUtf8(UniqueName("tool-option"));
    const std::string urls = TheCluster().Urls(2);
    // VARNO_CLUSTER is unset for this run, so only the option can have selected the cluster.
    EXPECT_EQ(Tool({"--cluster", urls, "run", name, "--owner", "opt", "--", "true"}, false).status, 0);
    EXPECT_EQ(RecordedOwner(FromUtf8(name)), "opt");  // in the cluster, not locally
    const Ran holder = Tool({"--cluster=" + urls, "holder", name}, false);
    EXPECT_EQ(holder.status, 0);
    EXPECT_EQ(holder.out, "opt\n");
    EXPECT_EQ(Tool({"holder", name}, false).status, 2);  // the local record has none
    // A scheme that is not supported and an option without its value are both errors in the
    // command line: 64, not the 70 of a cluster that cannot be reached.
    EXPECT_EQ(Tool({"--cluster", "ftp://127.0.0.1:2379", "status", name}, false).status, 64);
    EXPECT_EQ(Tool({"--cluster"}, false).status, 64);
}

// A setting refused for mixing plain and TLS members says so, and why,
// rather than that it names no member.
TEST(ClusterTool, AListOfPlainAndTlsMembersSaysWhyItIsRefused) {
    const std::string name = ToUtf8(UniqueName("tool-mixed"));
    const std::string mixed = "http://127.0.0.1:1,https://127.0.0.1:2";
    const Ran run = Tool({"run", name, "-n", "--", "true"}, false, {"VARNO_CLUSTER=" + mixed});
    EXPECT_EQ(run.status, 70);
    EXPECT_NE(run.err.find("mixes http:// and https:// members"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("names no member URL"), std::string::npos) << run.err;
    const Ran option = Tool({"--cluster", mixed, "status", name}, false);
    EXPECT_EQ(option.status, 64);
    EXPECT_NE(option.err.find("mixes http:// and https:// members"), std::string::npos) << option.err;
}

TEST(ClusterTool, AClusterThatDoesNotAnswerIsAnInternalFailure) {
    const std::string name = ToUtf8(UniqueName("tool-nobody"));
    // Nothing is expected to listen on port 1, so the connection is refused rather than left
    // waiting. SilentMember covers the case that waits.
    const Ran run = Tool({"--cluster", "http://127.0.0.1:1", "run", name, "--", "true"}, false);
    EXPECT_EQ(run.status, 70);
    EXPECT_NE(run.err.find("cannot take"), std::string::npos) << run.err;
    EXPECT_EQ(Tool({"--cluster", "http://127.0.0.1:1", "status", name}, false).status, 70);
    EXPECT_EQ(Tool({"--cluster", "http://127.0.0.1:1", "list"}, false).status, 70);
}

using Clock = std::chrono::steady_clock;

TEST(ClusterTool, ARefusalIsTriedAgainWithinTheWait) {
    const std::string name = ToUtf8(UniqueName("tool-refused"));
    // No member answers: a refusal that may pass, tried for all of --wait
    // (each try is the library's own of up to 2 s), and reported with its
    // reason when the wait has passed.
    const auto start = Clock::now();
    const Ran waited = Tool({"--cluster", "http://127.0.0.1:1", "run", name, "-w", "5", "--", "true"}, false);
    EXPECT_EQ(waited.status, 70);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_NE(waited.err.find("cannot take " + name + ": "), std::string::npos) << waited.err;

    for (const char* ttl : {"0", "abc", "3601"}) {
        const Ran refused = Tool({"status", name}, true, {std::string("VARNO_CLUSTER_TTL=") + ttl});
        EXPECT_EQ(refused.status, 64) << ttl;
        EXPECT_NE(refused.err.find("from 1 to 3600"), std::string::npos) << refused.err;
    }
}

// forget in cluster mode removes the records of free locks alone: a lock
// held (under the name asked, or under the name its record was written for)
// keeps its record, and --older-than counts from the marks of earlier runs.
// In a key space of the test's own, which --free empties of free records.
TEST(ClusterTool, ForgetRemovesRecordsOfFreeLocksOnly) {
    const std::string prefix = RunPrefix() + ToUtf8(UniqueName("forget")) + "/";
    const std::vector<std::string> space{"VARNO_CLUSTER_PREFIX=" + prefix};
    const auto tool = [&](std::vector<std::string> arguments) { return Tool(std::move(arguments), true, space); };
    const auto recorded = [&](const std::string& name, const std::string& owner) {
        ASSERT_EQ(tool({"run", name, "--owner", owner, "--", "true"}).status, 0);
    };
    const auto holderOf = [&](const std::string& name) {
        const Ran ran = tool({"holder", name});
        return ran.status == 0 ? ran.out : std::string();
    };

    recorded("one", "alice");
    recorded("two", "bob");
    const Ran byName = tool({"forget", "one", "two", "never"});
    EXPECT_EQ(byName.status, 0) << byName.err;
    EXPECT_EQ(holderOf("one"), "");
    EXPECT_EQ(holderOf("two"), "");

    ASSERT_EQ(tool({"hold", "held", "--owner", "carol"}).status, 0);
    const Ran held = tool({"forget", "held"});
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, "held is held by carol; its record is kept\n");
    EXPECT_EQ(holderOf("held"), "carol\n");
    // Records are found without regard to case; the lock of the name the
    // record was written for guards it too.
    const Ran otherCase = tool({"forget", "HELD"});
    EXPECT_EQ(otherCase.status, 1) << otherCase.err;
    EXPECT_EQ(holderOf("held"), "carol\n");

    recorded("free", "dave");
    const Ran free = tool({"forget", "--free", "--older-than", "0"});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(free.out, "1 forgotten, 1 held and kept\n");
    EXPECT_EQ(holderOf("free"), "");
    EXPECT_EQ(holderOf("held"), "carol\n");
    EXPECT_EQ(tool({"release", "held"}).status, 0);

    // No mark of a run a day old yet: nothing is old enough.
    recorded("old", "erin");
    const Ran young = tool({"forget", "--free", "--older-than", "1"});
    EXPECT_EQ(young.status, 0) << young.err;
    EXPECT_EQ(young.out, "0 forgotten, 0 held and kept\n");
    EXPECT_EQ(holderOf("old"), "erin\n");
    // A mark made two days ago (as a run then would have left it) comes
    // after every record but the one written since.
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    const std::int64_t twoDaysAgo = static_cast<std::int64_t>(std::time(nullptr)) - 2 * 24 * 60 * 60;
    char day[24];
    std::snprintf(day, sizeof day, "%010lld", static_cast<long long>(twoDaysAgo / (24 * 60 * 60)));
    cluster::Json answer;
    ASSERT_EQ(client.Call("/v3/kv/put",
                          {{"key", cluster::Base64(prefix + "forget/" + day)},
                           {"value", cluster::Base64(std::to_string(twoDaysAgo))}},
                          cluster::Clock::now() + std::chrono::seconds(2), &answer),
              cluster::CallResult::Ok);
    recorded("fresh", "frank");
    const Ran old = tool({"forget", "--free", "--older-than", "1"});
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(old.out, "2 forgotten, 0 held and kept\n");  // old, and held's released record
    EXPECT_EQ(holderOf("old"), "");
    EXPECT_EQ(holderOf("held"), "");
    EXPECT_EQ(holderOf("fresh"), "frank\n");
}

TEST(ClusterTool, HoldKeepsTheLeaseUntilReleaseAndReleaseReportsALostOne) {
    const Text name = UniqueName("tool-hold");
    const std::string utf8 = ToUtf8(name);
    const Ran hold = Tool({"hold", utf8, "--owner", "keeper"});
    ASSERT_EQ(hold.status, 0) << hold.err;
    // Past a lease's life: the holder renews it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const Ran held = Tool({"status", utf8});
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.out, utf8 + " is held by keeper\n");
    EXPECT_NE(HoldingLease(name), 0);
    EXPECT_EQ(Tool({"run", utf8, "-n", "--", "true"}).status, 1);
    EXPECT_EQ(Tool({"release", utf8}).status, 0);
    EXPECT_EQ(Tool({"status", utf8}).status, 0);
    EXPECT_EQ(Tool({"release", utf8}).status, 2);

    // The holder's lease revoked behind its back: release says it was lost.
    ASSERT_EQ(Tool({"hold", utf8, "--owner", "doomed"}).status, 0);
    const std::int64_t lease = HoldingLease(name);
    ASSERT_NE(lease, 0);
    ASSERT_TRUE(RevokeLease(lease));
    // Found out at the holder's next renewal, a third of the 2 s lease on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const Ran released = Tool({"release", utf8});
    EXPECT_EQ(released.status, 75) << released.err;
    EXPECT_NE(released.err.find("lost the lock " + utf8), std::string::npos) << released.err;
    EXPECT_EQ(Tool({"release", utf8}).status, 2);
}

// A listening socket on loopback that never accepts: connections complete
// in its backlog and no request is ever answered, as with a frozen member.
class SilentMember {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. listen
    // comes before the URL can be handed out. If a step fails, port_ stays 0.
    SilentMember() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentMember() { close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentMember(const SilentMember&) = delete;
    SilentMember& operator=(const SilentMember&) = delete;
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ClusterTool, HolderAndStatusSayTheClusterDoesNotAnswerWithinOneWait) {
    const std::string name = ToUtf8(UniqueName("tool-silent"));
    // One silent member serves both rows: the connections are never accepted, and the few made
    // here fit in its backlog of 16.
    SilentMember silent;
    struct Case {
        const char* command;
        const char* said;
    };
    for (const Case& row : {Case{"holder", "varno holder: the cluster does not answer\n"},
                            Case{"status", "varno status: the cluster does not answer\n"}}) {
        const auto start = Clock::now();
        const Ran ran = Tool({"--cluster", silent.Url(), row.command, name}, false);
        const auto took = Clock::now() - start;
        EXPECT_EQ(ran.status, 70) << row.command;
        EXPECT_EQ(ran.err, row.said);
        EXPECT_EQ(ran.out, "");
        // One deadline of two seconds, with room for a slow machine.
        EXPECT_LT(took, std::chrono::milliseconds(3200)) << row.command;
    }
}

TEST(ClusterTool, APrefixWithoutASlashIsAFolder) {
    const Text name = UniqueName("tool-prefix");
    // The prefix ends in "team" with no slash, the spelling under test.
    const std::string glued = RunPrefix() + "team";
    ASSERT_EQ(
        Tool({"run", ToUtf8(name), "--owner", "teamed", "--", "true"}, true, {"VARNO_CLUSTER_PREFIX=" + glued}).status,
        0);
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    // Reads the holder record straight from etcd under exactly the prefix given, so the tool's own
    // handling of prefixes has no part in the check. A failed call, a missing key and a record
    // that does not parse all give an empty string.
    const auto recorded = [&](const std::string& prefix) {
        const cluster::KeySpace keys{prefix};
        cluster::Json answer;
        client.Call("/v3/kv/range", {{"key", cluster::Base64(keys.RecordKey(name.data(), name.size()))}},
                    cluster::Clock::now() + std::chrono::seconds(2), &answer);
        const cluster::Json* kvs = cluster::Member(answer, "kvs");
        cluster::HolderRecord record;
        return kvs != nullptr && !kvs->empty() && cluster::ParseRecord(cluster::Bytes((*kvs)[0], "value"), &record)
                   ? ToUtf8(record.owner)
                   : std::string();
    };
    EXPECT_EQ(recorded(glued + "/"), "teamed");
    EXPECT_EQ(recorded(glued), "");  // no teamholder/... key
    // Both spellings name the one folder.
    const Ran holder = Tool({"holder", ToUtf8(name)}, true, {"VARNO_CLUSTER_PREFIX=" + glued + "/"});
    EXPECT_EQ(holder.out, "teamed\n");
}

TEST(ClusterTool, AForeignHolderIsShownWithNoRecordedName) {
    const Text name = UniqueName("tool-foreign");
    // Leaves a record naming alice behind, so the checks below can show that her old name is not
    // given out as the present holder's.
    ASSERT_EQ(Tool({"run", ToUtf8(name), "--owner", "alice", "--", "true"}).status, 0);
    const std::string folder = cluster::KeySpace{RunPrefix()}.LockFolder(name.data(), name.size());
    // The folder's last character, its slash, is cut off because etcdctl lock adds one itself. Its
    // key then falls in the same folder as the tool's own.
    EtcdctlLock foreign(folder.substr(0, folder.size() - 1));
    // etcdctl prints its key once it has the lock, so output here means the foreign holder is in
    // place.
    ASSERT_NE(foreign.Printed(std::chrono::seconds(5)), "");
    const Ran status = Tool({"status", ToUtf8(name)});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, ToUtf8(name) + " is held; no holder is recorded\n");
    const Ran holder = Tool({"holder", ToUtf8(name)});
    EXPECT_EQ(holder.status, 2);
    EXPECT_EQ(holder.out, "");
    EXPECT_EQ(foreign.Release(), 0);
    EXPECT_EQ(Tool({"holder", ToUtf8(name)}).out, "alice\n");  // free again: the last holder
}

TEST(ClusterTool, ALostLeaseEndsTheCommandWithAStatusOfItsOwn) {
    struct Case {
        const char* what;
        std::vector<std::string> command;
    };
    // The first command ends as soon as it is asked. The second makes the tool go past SIGTERM, or
    // it would run for 20 seconds and break the time limit below.
    const std::vector<Case> rows = {
        {"a command that ends on SIGTERM", {"sleep", "20"}},
        {"a command that ignores SIGTERM",
         {"python3", "-c", "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(20)"}},
    };
    for (const Case& row : rows) {
        const Text name = UniqueName("tool-lost");
        std::vector<std::string> arguments = {"run", ToUtf8(name), "--owner", "doomed", "--"};
        arguments.insert(arguments.end(), row.command.begin(), row.command.end());
        // Tool() blocks until the command ends, so it runs on its own thread while this one
        // revokes the lease. The lambda refers to arguments, which stays valid even if an ASSERT
        // leaves early: the future is destroyed first, and its destructor waits for the thread.
        auto running = std::async(std::launch::async, [&] { return Tool(arguments); });
        std::int64_t lease = 0;
        // Waits for the tool to hold the lock, asking every 50 ms for up to five seconds. A lease
        // of 0 means there is no holder yet.
        for (const auto start = Clock::now(); lease == 0 && Clock::now() - start < std::chrono::seconds(5);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lease = HoldingLease(name);
        }
        ASSERT_NE(lease, 0) << row.what;
        // Revoking a lease makes etcd delete the keys attached to it, so the lock is free while
        // the tool still believes it holds it.
        ASSERT_TRUE(RevokeLease(lease));
        const auto revoked = Clock::now();
        // Another process may take the lock now: the tool must not run on.
        Peer next;
        EXPECT_EQ(PeerLock(next, name, "next").code, LockTaken);
        const Ran ran = running.get();
        const auto took = Clock::now() - revoked;
        // 75 stands for the lost lock alone, whatever way the command itself ended.
        EXPECT_EQ(ran.status, 75) << row.what << ": " << ran.err;
        EXPECT_NE(ran.err.find("lost the lock " + ToUtf8(name)), std::string::npos) << ran.err;
        // Found out at the next renewal (a third of the 2 s lease), plus the
        // second of grace for a command that does not end when asked.
        EXPECT_LT(took, std::chrono::milliseconds(4000)) << row.what;
        // Read after the tool has ended: its cleanup must not have written over the new holder's
        // record. The unlock after it shows that the new holder's lock was left alone too.
        EXPECT_EQ(RecordedOwner(name), "next");
        EXPECT_EQ(PeerUnlock(next, name).code, Unlocked);
    }
}

// The tool stopped past its TTL while its command ends: resumed, it may give
// the lock up before its keep-alive finds the lease gone, and the Unlock
// must say what the keep-alive would have (the lock was lost while the
// command ran), whoever holds it now.
TEST(ClusterTool, ALeaseLostWhileTheToolWasStoppedEndsWithTheStatusOfALostLock) {
    for (const bool takenMeanwhile : {false, true}) {
        const Text name = UniqueName("tool-stopped");
        // The command stops the tool, ends, and has it resumed past the TTL.
        auto running = std::async(std::launch::async, [&] {
            return Tool({"run", ToUtf8(name), "--owner", "stopped", "--", "sh", "-c",
                         "(sleep 3.5; kill -CONT $PPID) >/dev/null 2>&1 </dev/null & kill -STOP $PPID"});
        });
        for (const auto start = Clock::now(); HoldingLease(name) == 0 && Clock::now() - start < std::chrono::seconds(5);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Peer next;
        if (takenMeanwhile) {
            const Answer answer = ParseAnswer(next.Ask("acquire " + ToUtf8(name) + " next 3000"));
            EXPECT_EQ(answer.code, LockTaken);
        }
        const Ran ran = running.get();
        EXPECT_EQ(ran.status, 75) << (takenMeanwhile ? "taken meanwhile: " : "") << ran.err;
        EXPECT_NE(ran.err.find("lost the lock " + ToUtf8(name)), std::string::npos) << ran.err;
        if (takenMeanwhile) {
            EXPECT_EQ(RecordedOwner(name), "next");
            EXPECT_EQ(PeerUnlock(next, name).code, Unlocked);
        }
    }
}

// A member seen through a relay that serves the first connection made
// through it and leaves every later one unanswered: the library's kept-alive
// connection works, any request of the tool's own stalls.
class FirstConnectionOnly {
public:
    explicit FirstConnectionOnly(int memberPort) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listen_, 16) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        // Started last, when the socket already listens and port_ is set. A connection made before
        // the thread's first poll waits in the backlog.
        relay_ = std::thread([this, memberPort] { Relay(memberPort); });
    }
    // The order matters: the thread uses listen_ and held_ until it is joined, so closing comes
    // after. The join takes little more than one poll timeout of 50 ms.
    ~FirstConnectionOnly() {
        stop_ = true;
        relay_.join();
        close(listen_);
        for (const int fd : held_) close(fd);
    }
    FirstConnectionOnly(const FirstConnectionOnly&) = delete;
    FirstConnectionOnly& operator=(const FirstConnectionOnly&) = delete;
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Carries bytes both ways between the first client and the member until either side closes or
    // the destructor sets stop_. The sockets stay open after that, until the destructor closes
    // them.
    void Relay(int memberPort) {
        int client = -1, member = -1;
        while (!stop_) {
            // Built anew on each pass, as client and member change once. poll ignores negative
            // descriptors and leaves their revents 0, so before the first connection only the
            // listener counts.
            pollfd fds[3] = {{listen_, POLLIN, 0}, {client, POLLIN, 0}, {member, POLLIN, 0}};
            if (poll(fds, 3, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int accepted = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                // client is never reset inside the loop, so this holds for the first accepted
                // connection only.
                if (accepted >= 0 && client < 0 && held_.empty()) {
                    client = accepted;
                    member = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(static_cast<std::uint16_t>(memberPort));
                    connect(member, reinterpret_cast<sockaddr*>(&address), sizeof address);
                } else if (accepted >= 0) {
                    // Kept open and never read: closing it would give the tool an error at once
                    // instead of a stall.
                    held_.push_back(accepted);
                }
            }
            for (int side = 1; side <= 2; ++side) {
                // A hang-up or error is let through as well, so that the read below meets it and
                // ends the relay.
                if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[16384];
                const ssize_t got = read(fds[side].fd, buffer, sizeof buffer);
                // The break leaves only the inner loop; stop_ ends the outer one.
                if (got <= 0) {
                    stop_ = true;
                    break;
                }
                const int to = side == 1 ? member : client;
                // write may take fewer bytes than offered, so the rest is sent in further rounds.
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t wrote = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
                    if (wrote <= 0) break;
                    sent += wrote;
                }
            }
        }
        // Handed to held_ so that the destructor closes them with the others after the join.
        if (client >= 0) held_.push_back(client);
        if (member >= 0) held_.push_back(member);
    }

    int listen_ = -1;
    int port_ = 0;
    // Set by the destructor and by the relay thread, and read by the latter without a lock, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // the relay thread's until it ends
    std::thread relay_;
};

TEST(ClusterTool, TheFencingTokenNeedsNoRequestOfItsOwn) {
    const std::string name = ToUtf8(UniqueName("tool-token"));
    const std::string url = TheCluster().Url(0);
    FirstConnectionOnly relay(std::stoi(url.substr(url.rfind(':') + 1)));
    const Ran ran =
        Tool({"--cluster", relay.Url(), "run", name, "--", "sh", "-c", "echo \"$VARNO_FENCING_TOKEN\""}, false);
    ASSERT_EQ(ran.status, 0) << ran.err;
    // echo prints a bare newline when the variable is unset or empty, so this tells a missing
    // token from a wrong one before stoll, which throws on text without a number.
    ASSERT_NE(ran.out, "\n");
    EXPECT_GT(std::stoll(ran.out), 0);
}

}  // namespace
}  // namespace varno::test
