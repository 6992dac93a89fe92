// Cluster mode of the Windows build, run under Wine against the cluster this
// program started: the state table with Windows processes in every role,
// and Windows and Linux processes contending for the same locks. The
// Windows build's peer is found through VARNO_WINDOWS_BUILD (and its Wine
// prefix through VARNO_WINEPREFIX); without it every test here is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/bad_member.h"
#include "cluster/cluster_records.h"
#include "cluster/relay.h"
#include "cluster/state_outcome.h"
#include "support/lock_calls.h"
#include "support/state_table.h"

namespace varno::test {
namespace {

// Runs Windows programs under Wine beside native Linux peers and checks that both sides obey the
// same locks, records and waits. Helpers find the Windows programs, fork and exec Wine, and then
// either wait for an exit code or talk to a peer over two pipes, one command line out and one
// reply line back. The fixtures skip their tests when the Windows peer is not found, so the test
// bodies start peers without looking again. The parameterized table brings a lock into a state
// with one peer, acts on it and compares answer and record; the other tests mix Windows and Linux
// callers, cluster settings and holders that end without Unlock.
std::filesystem::path WindowsProgram(const char* name) {
    const char* build = std::getenv("VARNO_WINDOWS_BUILD");
    if (build == nullptr || build[0] == 0) return {};
    const std::filesystem::path program = std::filesystem::path(build) / name;
    return std::filesystem::exists(program) ? program : std::filesystem::path();
}

// An empty path is the fixtures' sign to skip. WinePeer passes the path on unchecked, so a peer
// may be constructed only after that check.
std::filesystem::path WindowsPeer() { return WindowsProgram("varno-peer.exe"); }

// Wine's own background processes start with the first program of a
// session and keep its descriptors: none of the test's.
void StartUnderWine(const std::filesystem::path& program, int in, int out, const char* argument1 = nullptr,
                    const char* argument2 = nullptr) {
    // Everything from here runs in a forked child and does not return: it ends in exec or in
    // _exit.
    const int quiet = open("/dev/null", O_WRONLY);
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive the exec while
    // pipe ends opened with O_CLOEXEC disappear.
    dup2(in, 0);
    dup2(out, 1);
    dup2(quiet, 2);
    // With the variable unset or empty, Wine keeps whatever WINEPREFIX it inherits, or its
    // default.
    if (const char* prefix = std::getenv("VARNO_WINEPREFIX"); prefix != nullptr && prefix[0] != 0) {
        setenv("WINEPREFIX", prefix, 1);
    }
    setenv("WINEDEBUG", "-all", 1);
    // An empty value or "d" disables a DLL or program: without mscoree and mshtml Wine does not
    // stop to offer its Mono and Gecko installers, and without winemenubuilder it writes no
    // desktop menu entries.
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
    // The first null ends the list, so a call without arguments stops at argument1; the last null
    // closes the list when both are given.
    execlp("wine", "wine", program.c_str(), argument1, argument2, static_cast<char*>(nullptr));
    // _exit skips the exit handlers and the stdio buffers copied from the test process, which exit
    // would run and flush a second time. 127 is the shell's code for a command that could not be
    // run.
    _exit(127);
}

// Runs a Wine program to its end (reg, say), with nothing of the test's.
int RunWine(const std::vector<std::string>& arguments) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened for reading and writing because the one descriptor serves as input and as both
        // outputs.
        const int nothing = open("/dev/null", O_RDWR);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("wine"));
        // execvp wants pointers to mutable characters but does not write through them; the strings
        // live in the child's copy of the arguments until the exec replaces it.
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        if (const char* prefix = std::getenv("VARNO_WINEPREFIX"); prefix != nullptr && prefix[0] != 0) {
            setenv("WINEPREFIX", prefix, 1);
        }
        setenv("WINEDEBUG", "-all", 1);
        execvp("wine", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, which no exit code (0 to 255) can equal, so it cannot
    // pass for an expected result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The Windows peer under Wine, driven as Peer drives the native one;
// childSetup changes its environment.
class WinePeer {
public:
    // childSetup runs after the fork, so the environment it changes is the child's alone and the
    // test process keeps its own.
    explicit WinePeer(const std::function<void()>& childSetup = {}) {
        const std::filesystem::path peer = WindowsPeer();
        int in[2], out[2];
        // Close-on-exec keeps these ends out of programs started later. If another peer inherited
        // the write end of this one's input, closing it here would not give this peer its end of
        // input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            if (childSetup) childSetup();
            StartUnderWine(peer, in[0], out[1]);
        }
        // The parent drops the child's ends. With out[1] still open here, a read after the peer's
        // death would block instead of reporting the end, and Ask would hang rather than throw.
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~WinePeer() {
        // Closing comes before waiting: the peer sees the end of its input, and the wait counts on
        // it ending then. In the other order both processes would wait for each other.
        close(toPeer_);
        int status = 0;
        // After Terminate the pid is -1 and there is nothing left to wait for.
        if (pid_ > 0) waitpid(pid_, &status, 0);
        close(fromPeer_);
    }
    // A copy would close the same descriptors and wait for the same process a second time.
    WinePeer(const WinePeer&) = delete;
    WinePeer& operator=(const WinePeer&) = delete;

    // Sends one line and blocks until one whole line has come back, with no time limit of its own.
    // A caller that wants several peers busy at once therefore needs a thread for each.
    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (write(toPeer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("the Windows peer is gone");
        }
        std::string reply;
        for (char c;;) {
            // Both an error (-1) and the end of the pipe (0) throw here. Reading single bytes
            // leaves everything after the newline in the pipe for the next call.
            if (read(fromPeer_, &c, 1) != 1) throw std::runtime_error("the Windows peer ended without answering");
            if (c == '\n') break;
            // Drops the carriage return of a Windows line end, so "done 0\r\n" comes back as "done
            // 0" and compares equal to a native reply.
            if (c != '\r') reply += c;
        }
        return reply;
    }
    Answer Lock(const Text& name, const std::string& owner) {
        return ParseAnswer(Ask("lock " + ToUtf8(name) + " " + owner));
    }
    Answer Unlock(const Text& name) { return ParseAnswer(Ask("unlock " + ToUtf8(name))); }
    // Ends the process as TerminateProcess does, holding what it holds.
    void Terminate() {
        // Ask would not do here: the process ends without a reply, and Ask would throw at the
        // closed pipe.
        const std::string line = "terminate\n";
        if (write(toPeer_, line.data(), line.size()) < 0) return;
        int status = 0;
        // Waiting here means the process is really gone when Terminate returns, so what a test
        // sees next is the state after its death.
        waitpid(pid_, &status, 0);
        // Keeps the destructor from waiting for a pid that has been reaped already; the pipe ends
        // are still closed there.
        pid_ = -1;
    }

private:
    // The child to wait for, or -1 when there is none: before the fork and after Terminate.
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
};

class WineCluster : public ::testing::Test {
protected:
    void SetUp() override {
        if (WindowsPeer().empty()) {
            GTEST_SKIP() << "no Windows build: set VARNO_WINDOWS_BUILD to a built windows preset's folder "
                            "(scripts/test builds it first)";
        }
    }
};

// --- The state table, every role played by Windows processes -------------

// Each row starts Windows programs under Wine: where a thread and a process
// of the caller's are told the same, the cluster suite's row stands for
// both.
std::vector<Row> WineRows() {
    // The entries must match Describe(row) exactly. One that matches no row has no effect and
    // raises no error: the row it was meant for simply runs here as well.
    static const std::set<std::string> kLeftToTheClusterSuite = {
        "Absent_OtherProcess_Lock",
        "Absent_OtherThread_Unlock",
        "Released_OtherThread_Lock",
        "Released_OtherProcess_Unlock",
        "Abandoned_OtherProcess_Lock",
        "Absent_OtherProcess_AcquireAtOnce",
        "Released_OtherProcess_AcquireAtOnce",
        "Abandoned_OtherProcess_AcquireAtOnce",
    };
    std::vector<Row> rows;
    for (const Row& row : kStateRows) {
        if (!kLeftToTheClusterSuite.contains(Describe(row))) rows.push_back(row);
    }
    return rows;
}

class WineStateTable : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (WindowsPeer().empty()) GTEST_SKIP() << "no Windows build (VARNO_WINDOWS_BUILD)";
    }
    void TearDown() override {
        // The peers end before the name is released, so no process of the test still holds the
        // lock by then. Google Test calls TearDown after a skip too, when both pointers are still
        // null and reset does nothing.
        holder_.reset();
        other_.reset();
        ReleaseForGood(name_);
    }

    // Brings the lock into the row's starting state. The holder is started even for Absent,
    // because Act needs its process for the owning and the other thread. A failed ASSERT leaves
    // only this function, so the caller has to look at HasFatalFailure.
    void Enter(State state) {
        holder_ = std::make_unique<WinePeer>();
        switch (state) {
            case State::Absent:
                break;
            case State::Held:
                ASSERT_EQ(holder_->Lock(name_, "holder").code, LockTaken);
                break;
            case State::Released:
                ASSERT_EQ(holder_->Lock(name_, "holder").code, LockTaken);
                ASSERT_EQ(holder_->Unlock(name_).code, Unlocked);
                break;
            case State::Abandoned:
                // The lock is taken on a thread of the holder that then ends, which abandons it
                // while the process lives on to act for the rest of the row.
                ASSERT_EQ(ParseAnswer(holder_->Ask("thread-lock " + ToUtf8(name_) + " holder")).code, LockTaken);
                break;
        }
    }

    // The owning thread is the holder's main thread, and another thread one
    // the holder starts; another process is a second Windows peer.
    Answer Act(const Row& row) {
        switch (row.who) {
            case Who::OwningThread:
                return ParseAnswer(holder_->Ask(PeerCommand(row.op, name_, false)));
            // Held is the one state owned by the holder's main thread, so only there is a
            // different thread asked for. For Abandoned, say, the owner was a thread that has
            // ended, and the main thread already counts as another.
            case Who::OtherThread:
                // Unless the lock is held, the holder's main thread is another
                // thread than the one that held it.
                return ParseAnswer(holder_->Ask(PeerCommand(row.op, name_, row.state == State::Held)));
            case Who::OtherProcess:
                // Started only now, after Enter, so the second process meets a state that already
                // exists. The member keeps it alive until TearDown, past the check of the record.
                other_ = std::make_unique<WinePeer>();
                return ParseAnswer(other_->Ask(PeerCommand(row.op, name_, false)));
        }
        return {};
    }

    // Google Test builds a new fixture for each row, so every row works on a name of its own.
    const Text name_ = UniqueName("wstate");
    std::unique_ptr<WinePeer> holder_;
    std::unique_ptr<WinePeer> other_;
};

TEST_P(WineStateTable, ResultHolderAndRecordMatchTheNativeTable) {
    const Row& row = GetParam();
    Enter(row.state);
    // Without this check a row whose starting state was not reached would go on and report a
    // misleading second failure.
    if (HasFatalFailure()) return;

    ExpectRowOutcome(row, Act(row), name_);
}

// Naming the instances with Describe gives the test output the same strings that WineRows filters
// on, so a failing row can be found in the table by its name.
INSTANTIATE_TEST_SUITE_P(AllStates, WineStateTable, ::testing::ValuesIn(WineRows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return Describe(row.param); });

// --- Windows and Linux on one lock ----------------------------------------

TEST_F(WineCluster, WindowsAndLinuxAreToldEachOthersName) {
    const Text name = UniqueName("cross");
    WinePeer windows;
    Peer native;
    // The second round starts from a lock last released by Linux, so each side also takes over
    // from the other and not just from a fresh name.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(windows.Lock(name, "windows-client").code, LockTaken);
        Answer refused = PeerLock(native, name, "linux-client");
        EXPECT_EQ(refused.code, LockHeldElsewhere);
        EXPECT_EQ(refused.holder, "windows-client");
        ASSERT_EQ(windows.Unlock(name).code, Unlocked);

        ASSERT_EQ(PeerLock(native, name, "linux-client").code, LockTaken);
        refused = windows.Lock(name, "windows-client");
        EXPECT_EQ(refused.code, LockHeldElsewhere);
        // The refusal must come after the full wait: the Windows client keeps trying while Linux
        // holds the lock and does not give up at the first look.
        EXPECT_GE(refused.elapsedMs, kFullWaitMinMs);
        EXPECT_EQ(refused.holder, "linux-client");
        ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
    }
}

// The Windows tool takes the cluster's locks and reads its records, as the
// Linux library sees them.
TEST_F(WineCluster, TheWindowsToolTakesAndReadsTheClustersLocks) {
    const Text name = UniqueName("windows-tool");
    const std::string tool = WindowsProgram("varno.exe").string();
    const std::string command = WindowsProgram("varno-test-command.exe").string();
    // The fixture has looked only for the peer, so the tool and the helper command need a check of
    // their own.
    ASSERT_FALSE(tool.empty() || command.empty());
    ASSERT_EQ(RunWine({tool, "run", ToUtf8(name), "--owner", "windows-tool", "--", command, "exit", "0"}), 0);
    // The tool has ended and given up the lock by now, yet its record stays and still names the
    // last owner.
    const auto record = ReadRecord(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(ToUtf8(record->owner), "windows-tool");

    Peer native;
    ASSERT_EQ(PeerLock(native, name, "linux-client").code, LockTaken);
    EXPECT_EQ(RunWine({tool, "status", ToUtf8(name)}), 1);  // held
    // The command would exit with 0, as in the first run above, so 1 shows that the tool itself
    // refused.
    EXPECT_EQ(RunWine({tool, "run", ToUtf8(name), "--", command, "exit", "0"}), 1);
    ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
    EXPECT_EQ(RunWine({tool, "status", ToUtf8(name)}), 0);  // free
}

TEST_F(WineCluster, TheWindowsToolEndsItsCommandWhenItsLeaseIsLost) {
    const Text name = UniqueName("windows-lost");
    const std::string tool = WindowsProgram("varno.exe").string();
    const std::string command = WindowsProgram("varno-test-command.exe").string();
    ASSERT_FALSE(tool.empty() || command.empty());
    // RunWine blocks until the tool ends, so it runs on a thread of its own while this one looks
    // for the lease. The future is declared after the strings it refers to and its destructor
    // waits for the thread, so they stay valid even if an ASSERT leaves early.
    auto running = std::async(std::launch::async, [&] {
        return RunWine({tool, "run", ToUtf8(name), "--owner", "doomed", "--", command, "sleep", "20000"});
    });
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    const std::string folder = cluster::KeySpace{RunPrefix()}.LockFolder(name.data(), name.size());
    std::int64_t lease = 0;
    // Wine needs time to start and take the lock, so the key is looked for every 50 ms, for up to
    // 20 s, until one with a lease turns up.
    for (const auto start = std::chrono::steady_clock::now();
         lease == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cluster::Json answer;
        // Asks for all keys from the folder up to, but not including, its end. etcd's JSON
        // interface carries keys in Base64. The result is not checked, since the loop asks again
        // anyway.
        client.Call("/v3/kv/range",
                    {{"key", cluster::Base64(folder)}, {"range_end", cluster::Base64(cluster::FolderEnd(folder))}},
                    cluster::Clock::now() + std::chrono::seconds(2), &answer);
        // etcd leaves empty fields out of its JSON, so a missing kvs means that no one holds or
        // waits for the lock yet.
        if (const cluster::Json* kvs = cluster::Member(answer, "kvs"); kvs != nullptr && !kvs->empty()) {
            lease = cluster::Number((*kvs)[0], "lease");
        }
    }
    ASSERT_NE(lease, 0);
    cluster::Json revoked;
    // Revoking a lease makes etcd delete the keys attached to it, so the tool loses its lock while
    // its process and command are still running. The ID goes as a string because JSON numbers may
    // not carry 64 bits exactly.
    ASSERT_EQ(client.Call("/v3/lease/revoke", {{"ID", std::to_string(lease)}},
                          cluster::Clock::now() + std::chrono::seconds(2), &revoked),
              cluster::CallResult::Ok);
    const auto start = std::chrono::steady_clock::now();
    // Blocks until the tool has ended. Its code differs from the 0 of a finished command and the 1
    // of a refused lock in the test above.
    EXPECT_EQ(running.get(), 75);
    // The next renewal, a third of the 2 s lease, finds it out; the job goes at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// VARNO.dll's Fence and Check in cluster mode: the token is the key's
// create revision, as Linux callers get it, and a lease the cluster let go
// behind the holder's back is told by Check before its Unlock.
TEST_F(WineCluster, AWindowsHolderIsGivenItsTokenAndToldOfItsLostLeaseByCheck) {
    const Text name = UniqueName("windows-check");
    WinePeer windows;
    ASSERT_EQ(windows.Lock(name, "windows-client").code, LockTaken);
    const cluster::Json kvs = LockFolderKeys(name);
    ASSERT_EQ(kvs.size(), 1u);
    const std::string fenced = windows.Ask("fence " + ToUtf8(name));
    EXPECT_EQ(fenced, "00000000 " + std::to_string(cluster::Number(kvs[0], "create_revision")));
    EXPECT_EQ(ParseAnswer(windows.Ask("check " + ToUtf8(name))).code, LockHeld);

    ASSERT_TRUE(RevokeLease(cluster::Number(kvs[0], "lease")));
    EXPECT_EQ(ParseAnswer(windows.Ask("check " + ToUtf8(name))).code, ErrorLockLost);
    EXPECT_EQ(windows.Ask("fence " + ToUtf8(name)).substr(0, 8), "8DC00014");
    Peer native;
    ASSERT_EQ(PeerLock(native, name, "linux-client").code, LockTaken);
    EXPECT_GT(PeerFence(native, name).token, static_cast<std::uint64_t>(cluster::Number(kvs[0], "create_revision")));
    EXPECT_EQ(windows.Unlock(name).code, ErrorCreateFailed);
    EXPECT_EQ(PeerUnlock(native, name).code, Unlocked);
}

// Two Windows and two Linux peers add to one file under one lock. Two turns that overlapped could
// both read the same number and lose a count, which would leave the total short.
TEST_F(WineCluster, WindowsAndLinuxCountWithoutOverlap) {
    constexpr int kTurns = 15;
    const Text name = UniqueName("wcounter");
    const std::filesystem::path folder = RunFolder() / ("counter-" + ToUtf8(name));
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the 0 is on disk before any
    // peer is asked to count.
    std::ofstream(folder / "counter") << 0;
    WinePeer windows[2];
    Peer native[2];
    // Wine shows the machine's file system as drive Z:.
    const std::string windowsFolder = "Z:" + folder.string();
    std::string replies[4];
    std::thread askers[2];
    for (int i = 0; i < 2; ++i) {
        // Ask blocks until the counting is done, so each Windows peer gets a thread. The native
        // peers send and reply in separate calls, and this thread can serve both.
        askers[i] = std::thread([&, i] {
            // Each thread writes only its own slot, and all are joined before the replies are
            // read, so no lock is needed.
            replies[i] = windows[i].Ask("count " + ToUtf8(name) + " " + windowsFolder + " " + std::to_string(kTurns));
        });
    }
    for (Peer& peer : native) peer.Send("count " + ToUtf8(name) + " " + folder.string() + " " + std::to_string(kTurns));
    for (int i = 0; i < 2; ++i) replies[2 + i] = native[i].Reply();
    for (std::thread& asker : askers) asker.join();
    for (const std::string& reply : replies) EXPECT_EQ(reply, "done 0");
    int total = -1;
    std::ifstream(folder / "counter") >> total;
    // Four peers with 15 turns each make 60.
    EXPECT_EQ(total, 4 * kTurns);
}

// A program whose environment names no cluster finds it in the user's
// registry, under the key beside the lock names' key.
TEST_F(WineCluster, TheRegistrySettingSelectsClusterMode) {
    const std::string standIn = "SOFTWARE\\VarnoTests\\Cluster-" + std::to_string(getpid());
    const std::string settings = "HKCU\\" + standIn + "\\SOFTWARE\\Quenlight\\Common\\VARNO Cluster";
    ASSERT_EQ(RunWine({"reg", "add", settings, "/v", "VARNO_CLUSTER", "/t", "REG_SZ", "/d", TheCluster().Urls(), "/f"}),
              0);
    const Text name = UniqueName("wreg");
    {
        WinePeer windows([&] {
            unsetenv("VARNO_CLUSTER");
            setenv("VARNO_TEST_HKCU", standIn.c_str(), 1);
        });
        // The checks in this block are EXPECTs, so a failed one still reaches the deletion of the
        // key at the end.
        EXPECT_EQ(windows.Lock(name, "registry-client").code, LockTaken);
        Peer native;
        const Answer refused = PeerLock(native, name, "linux-client");
        EXPECT_EQ(refused.code, LockHeldElsewhere);
        EXPECT_EQ(refused.holder, "registry-client");
        EXPECT_EQ(windows.Unlock(name).code, Unlocked);
    }
    RunWine({"reg", "delete", "HKCU\\" + standIn, "/f"});
}

// --- A bad member first in line -------------------------------------------

TEST_F(WineCluster, ABadMemberFirstInLineCostsAWindowsCallNothing) {
    for (const Misbehaviour misbehaviour : {Misbehaviour::Silent, Misbehaviour::Resets, Misbehaviour::Garbage,
                                            Misbehaviour::HugeLength, Misbehaviour::EndlessChunks}) {
        // Declared before the peer and so destroyed after it: the bad member stays up for as long
        // as the peer may talk to it.
        BadMember bad(misbehaviour);
        const Text name = UniqueName("wbad");
        // The list reads "bad,good...", with the bad member first, and is set in the child only.
        // The native side and the next round keep the cluster's own addresses.
        WinePeer windows([&] { setenv("VARNO_CLUSTER", (bad.Url() + "," + TheCluster().Urls()).c_str(), 1); });
        EXPECT_EQ(windows.Lock(name, "windows").code, LockTaken) << Describe(misbehaviour);
        EXPECT_EQ(windows.Unlock(name).code, Unlocked) << Describe(misbehaviour);
    }
}

// --- A Windows holder that ends without Unlock ----------------------------

TEST_F(WineCluster, ATerminatedWindowsHolderLosesTheLockWithItsLease) {
    const Text name = UniqueName("wterm");
    WinePeer windows;
    ASSERT_EQ(windows.Lock(name, "windows-client").code, LockTaken);
    windows.Terminate();
    // Until the lease (2 s in these tests) runs out the key still holds it;
    // a wait of Lock's 2 s may see it run out.
    Peer native;
    const Answer early = ParseAnswer(native.Ask("acquire " + ToUtf8(name) + " linux-client 200"));
    EXPECT_EQ(early.code, LockHeldElsewhere);
    EXPECT_EQ(early.holder, "windows-client");
    Answer later;
    for (int attempt = 0; attempt < 5; ++attempt) {
        later = PeerLock(native, name, "linux-client");
        if (later.code == LockTaken) break;
    }
    EXPECT_EQ(later.code, LockTaken);
    EXPECT_EQ(later.holder, "linux-client");
    ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
}

// Holders ended by TerminateThread run none of their end-of-thread code: the
// process finds them gone from their thread objects, gives their locks up
// as abandoned and takes its full count of new names.
bool RecordedAbandoned(const Text& name) {
    const auto record = ReadRecord(name);
    return record.has_value() && record->state == cluster::HolderState::Abandoned;
}

TEST_F(WineCluster, WindowsHoldersEndedByTerminateThreadNeitherFillTheTableNorKeepTheirLocks) {
    const std::string killed = ToUtf8(UniqueName("wkilled"));
    const std::string fresh = ToUtf8(UniqueName("wfresh"));
    constexpr int kKilled = 100;  // more than the 64 names a process holds
    WinePeer windows;
    EXPECT_EQ(windows.Ask("terminated-locks " + killed + " " + std::to_string(kKilled) + " killed"),
              "done " + std::to_string(kKilled));
    EXPECT_EQ(windows.Ask("locks " + fresh + " 64 windows"), "done 64");
    // The library's thread gives them up, one transaction each, after the
    // Locks that found the table full handed them over.
    Peer native;
    int abandoned = 0;
    int taken = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int i = 0; i < kKilled; ++i) {
        const Text name = FromToken(killed + "-" + std::to_string(i));
        bool seen = RecordedAbandoned(name);
        while (!seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = RecordedAbandoned(name);
        }
        if (!seen) continue;
        ++abandoned;
        const Answer took = ParseAnswer(native.Ask("acquire " + ToUtf8(name) + " linux-client 200"));
        if (took.code == LockTaken) {
            ++taken;
            EXPECT_EQ(PeerUnlock(native, name).code, Unlocked);
        }
    }
    EXPECT_EQ(abandoned, kKilled);
    EXPECT_EQ(taken, kKilled);
}

// With no Lock to find it, the library's thread does, within a renewal
// period (a third of the tests' 2 s lease), while the process lives on and
// keeps its lease.
TEST_F(WineCluster, AWindowsHolderEndedByTerminateThreadGivesItsLockUpWithinARenewal) {
    const std::string killed = ToUtf8(UniqueName("wkill1"));
    const Text name = FromToken(killed + "-0");
    WinePeer windows;
    ASSERT_EQ(windows.Ask("terminated-locks " + killed + " 1 killed"), "done 1");
    const auto start = std::chrono::steady_clock::now();
    bool seen = RecordedAbandoned(name);
    while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = RecordedAbandoned(name);
    }
    ASSERT_TRUE(seen) << "the lock of a thread ended by TerminateThread was not given up within 4 s";
    Peer native;
    const Answer taken = ParseAnswer(native.Ask("acquire " + ToUtf8(name) + " linux-client 0"));
    EXPECT_EQ(taken.code, LockTaken);
    ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
}

// Through VARNO.dll itself: a process that exits holding a lock ends at
// once, reaching for no cluster from its entry routine (the loader lock is
// held, every other thread is gone), and its locks go with its lease when
// that runs out.
TEST_F(WineCluster, AWindowsProcessExitingThroughTheDllEndsAtOnceAndItsLocksGoWithItsLease) {
    const std::filesystem::path holder = WindowsProgram("varno-dll-holder.exe");
    ASSERT_FALSE(holder.empty()) << "varno-dll-holder.exe is missing from the Windows build";
    const Text name = UniqueName("wexit");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        StartUnderWine(holder, nothing, out[1], ToUtf8(name).c_str(), "dll-client");
    }
    close(out[1]);
    std::string printed;
    for (char c; read(out[0], &c, 1) == 1 && c != '\n';) {
        if (c != '\r') printed += c;
    }
    close(out[0]);
    // An exit that waits for the keep-alive thread would never end.
    int status = 0;
    pid_t ended = 0;
    for (int tick = 0; tick < 300 && ended == 0; ++tick) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the Windows process did not end within 15 s of returning from main";
    }
    EXPECT_EQ(printed, "00000000");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto record = ReadRecord(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(ToUtf8(record->owner), "dll-client");
    // Once the run's 2 s lease has run out (the cluster finds it out a
    // little after).
    Peer native;
    const auto since = std::chrono::steady_clock::now();
    Answer taken;
    do {
        taken = PeerLock(native, name, "linux-client");
    } while (taken.code != LockTaken && std::chrono::steady_clock::now() - since < std::chrono::seconds(6));
    EXPECT_EQ(taken.code, LockTaken);
    ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
}

TEST_F(WineCluster, AWindowsThreadEndingHoldingTheLockAbandonsItAtOnce) {
    const Text name = UniqueName("wthread");
    WinePeer windows;
    ASSERT_EQ(ParseAnswer(windows.Ask("thread-lock " + ToUtf8(name) + " windows-thread")).code, LockTaken);
    // Given up by the library's own thread, just after the thread's end.
    auto record = ReadRecord(name);
    for (const auto start = std::chrono::steady_clock::now();
         (!record || record->state != cluster::HolderState::Abandoned) &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kAtOnceMs);
         record = ReadRecord(name)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(StateName(record->state), std::string("abandoned"));
    Peer native;
    const Answer unlock = PeerUnlock(native, name);
    EXPECT_EQ(unlock.code, ErrorAbandoned);
    EXPECT_LT(unlock.elapsedMs, kAtOnceMs);
    const Answer taken = PeerLock(native, name, "linux-client");
    EXPECT_EQ(taken.code, LockTaken);
    EXPECT_LT(taken.elapsedMs, kAtOnceMs);
    ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
}

// A thread that ends holding a lock returns at once, however slow the
// cluster is to take the give-up: the library's own thread gives it up, not
// the thread's end, which runs under the loader lock (every thread the
// process starts or ends waits for it).
TEST_F(WineCluster, AWindowsThreadEndingHoldingALockDoesNotWaitForTheCluster) {
    Relay link(TheCluster().Url(0));
    const std::string urls = std::getenv("VARNO_CLUSTER");
    setenv("VARNO_CLUSTER", link.Url().c_str(), 1);
    WinePeer windows;
    setenv("VARNO_CLUSTER", urls.c_str(), 1);
    const Text name = UniqueName("wslow");
    ASSERT_EQ(ParseAnswer(windows.Ask("lock " + ToUtf8(UniqueName("wwarm")) + " warm")).code, LockTaken);
    link.HoldNext("request_delete_range");  // the give-up's transaction
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ParseAnswer(windows.Ask("thread-lock " + ToUtf8(name) + " windows-thread")).code, LockTaken);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(kAtOnceMs));
    // Whatever becomes of the held request, the lock comes free.
    link.Deliver();
    Peer native;
    const auto since = std::chrono::steady_clock::now();
    Answer taken;
    do {
        taken = PeerLock(native, name, "linux-client");
    } while (taken.code != LockTaken && std::chrono::steady_clock::now() - since < std::chrono::seconds(8));
    EXPECT_EQ(taken.code, LockTaken);
    ASSERT_EQ(PeerUnlock(native, name).code, Unlocked);
}

}  // namespace
}  // namespace varno::test
