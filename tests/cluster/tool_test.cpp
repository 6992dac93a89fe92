// The varno tool in cluster mode: its commands and exit codes, the fencing
// token handed to the command, and --cluster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_records.h"
#include "support/lock_calls.h"

namespace varno::test {
namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

std::string ToolPath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "varno";
}

std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// Runs the tool with arguments; with cluster false, VARNO_CLUSTER is unset
// for it.
Ran Tool(std::vector<std::string> arguments, bool cluster = true) {
    arguments.insert(arguments.begin(), ToolPath());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cluster) unsetenv("VARNO_CLUSTER");
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Ran ran;
    std::thread errors([&] { ran.err = Drain(err[0]); });
    ran.out = Drain(out[0]);
    errors.join();
    int status = 0;
    waitpid(pid, &status, 0);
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
    EXPECT_LT(std::stoll(first.out), std::stoll(second.out));
    // While the command runs, the lock is held, and named.
    const Ran inside = Tool({"run", name, "--owner", "job", "--", ToolPath(), "status", name});
    EXPECT_EQ(inside.status, 1);
    EXPECT_EQ(inside.out, name + " is held by job\n");
    EXPECT_EQ(Tool({"run", name, "--", "sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(Tool({"status", name}).status, 0);
}

TEST(ClusterTool, ConflictsNameTheHolder) {
    const Text name = UniqueName("tool-held");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "alice@host7").code, LockTaken);
    const Ran run = Tool({"run", ToUtf8(name), "--", "true"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, ToUtf8(name) + " is held by alice@host7\n");
    EXPECT_EQ(Tool({"run", ToUtf8(name), "--conflict-exit-code", "9", "--", "true"}).status, 9);
    const Ran holderOf = Tool({"holder", ToUtf8(name)});
    EXPECT_EQ(holderOf.status, 0);
    EXPECT_EQ(holderOf.out, "alice@host7\n");
    const Ran status = Tool({"status", ToUtf8(name)});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, ToUtf8(name) + " is held by alice@host7\n");
    const Ran list = Tool({"list", "--json"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("{\"lock\": \"" + ToUtf8(name) + "\", \"holder\": \"alice@host7\"}"), std::string::npos)
        << list.out;
    EXPECT_EQ(PeerUnlock(holder, name).code, Unlocked);
    EXPECT_EQ(Tool({"status", ToUtf8(name)}).status, 0);
    EXPECT_EQ(Tool({"holder", ToUtf8(UniqueName("tool-never"))}).status, 2);
}

TEST(ClusterTool, StatusSaysAbandonedOnceAKilledHoldersLeaseEnds) {
    const Text name = UniqueName("tool-abandoned");
    Peer holder;
    ASSERT_EQ(PeerLock(holder, name, "holder").code, LockTaken);
    holder.Kill();
    Ran status;
    const auto start = std::chrono::steady_clock::now();
    do {
        status = Tool({"status", ToUtf8(name)});
    } while (status.status == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6));
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.out, ToUtf8(name) + " is abandoned (last held by holder)\n");
    EXPECT_EQ(Tool({"run", ToUtf8(name), "--", "true"}).status, 0);
    EXPECT_EQ(Tool({"status", ToUtf8(name)}).status, 0);
}

TEST(ClusterTool, TheClusterOptionSelectsClusterMode) {
    const std::string name = ToUtf8(UniqueName("tool-option"));
    const std::string urls = TheCluster().Urls(2);
    EXPECT_EQ(Tool({"--cluster", urls, "run", name, "--owner", "opt", "--", "true"}, false).status, 0);
    EXPECT_EQ(RecordedOwner(FromUtf8(name)), "opt");  // in the cluster, not locally
    const Ran holder = Tool({"--cluster=" + urls, "holder", name}, false);
    EXPECT_EQ(holder.status, 0);
    EXPECT_EQ(holder.out, "opt\n");
    EXPECT_EQ(Tool({"holder", name}, false).status, 2);  // the local record has none
    EXPECT_EQ(Tool({"--cluster", "ftp://127.0.0.1:2379", "status", name}, false).status, 64);
    EXPECT_EQ(Tool({"--cluster"}, false).status, 64);
}

TEST(ClusterTool, AClusterThatDoesNotAnswerIsAnInternalFailure) {
    const std::string name = ToUtf8(UniqueName("tool-nobody"));
    const Ran run = Tool({"--cluster", "http://127.0.0.1:1", "run", name, "--", "true"}, false);
    EXPECT_EQ(run.status, 70);
    EXPECT_NE(run.err.find("cannot take"), std::string::npos) << run.err;
    EXPECT_EQ(Tool({"--cluster", "http://127.0.0.1:1", "status", name}, false).status, 70);
    EXPECT_EQ(Tool({"--cluster", "http://127.0.0.1:1", "list"}, false).status, 70);
}

}  // namespace
}  // namespace varno::test
