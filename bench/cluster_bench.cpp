// Cluster-mode benchmarks on a 3-member etcd cluster on loopback that the
// benchmark starts itself. Every ratio compares figures of this one run.
//   varno-cluster-bench [--quick]
//   C1  uncontended Lock + Unlock, against one raw gateway transaction on a
//       kept-alive connection
//   C2  hand-over to a waiter in another process, against one raw gateway
//       transaction timed in the same rounds
//   C3  `varno run NAME -- true` as a whole process, against
//       `etcdctl lock NAME true` on the same cluster
//   C1 and C2 with 1 ms and 5 ms added each way between the clients and the
//   members (relays that hold every answer back for the round trip), in
//   round trips and against two raw transactions (C1) and one (C2) through
//   the same relays
//   C4  P processes taking turns at one name, their libraries speaking to
//       the members through links that count the watch messages with
//       events passed on: messages per acquisition, and acquisitions a
//       second, at two values of P
//   C1 and C2 over TLS, on a second cluster secured as the README says
//   (https, client certificates, an etcd user), against the same over
//   plain HTTP, each in processes of their own taking turns
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "cluster/etcd.h"
#include "cluster/etcd_cluster.h"
#include "cluster/relay.h"
#include "cluster/tls_fixture.h"
#include "support/process.h"
#include "support/text.h"
#include "varno.h"

extern char** environ;

namespace {

using varno::bench::Format;
using varno::bench::Median;
using varno::bench::Percentile;
using varno::bench::Row;
using varno::test::Peer;
using varno::test::Text;
using varno::test::ToToken;
using Clock = std::chrono::steady_clock;

struct Settings {
    int repeats = 15;  // batches per figure; the figure is their median
    int cycles = 200;  // per batch, C1
    int handovers = 100;
    int processes = 15;   // per side, C3
    int contenders = 40;  // the larger P of C4
};

std::string Beside(const char* program) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + program;
}

// Runs argv to its end with its output thrown away; false when it failed.
bool RunQuietly(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// C1: batches of each take turns, so that both see the same machine.
void Uncontended(const Settings& settings, const varno::test::EtcdCluster& cluster) {
    const Text name = varno::test::UniqueName("c1");
    varno::cluster::EtcdClient raw;
    raw.Configure(cluster.Urls());
    const std::string key = "varno-bench/raw";
    const varno::cluster::Json txn = {
        {"compare", varno::cluster::Json::array()},
        {"success", {{{"request_put", {{"key", varno::cluster::Base64(key)}, {"value", ""}}}}}}};
    int failures = 0;
    const std::vector<std::function<void()>> cycles = {
        [&] {
            const VarnoChar* holder = nullptr;
            if (Lock(1, name.c_str(), VARNO_TEXT("bench owner"), nullptr, &holder) != LockTaken) ++failures;
            if (Unlock(1, name.c_str()) != Unlocked) ++failures;
        },
        [&] {
            varno::cluster::Json answer;
            if (raw.Call("/v3/kv/txn", txn, Clock::now() + std::chrono::seconds(2), &answer) !=
                varno::cluster::CallResult::Ok) {
                ++failures;
            }
        }};
    std::vector<std::vector<double>> samples(cycles.size());
    for (auto& cycle : cycles) cycle();  // the lease, the connections
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        for (std::size_t which = 0; which < cycles.size(); ++which) {
            const auto start = Clock::now();
            for (int i = 0; i < settings.cycles; ++i) cycles[which]();
            const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
            samples[which].push_back(spent.count() / settings.cycles);
        }
    }
    const double varno = Median(samples[0]), baseline = Median(samples[1]);
    Row("C1 uncontended cycle (Lock + Unlock) on the cluster", Format("%.0f us", varno),
        Format("%.0f us", baseline) + " (one gateway transaction, kept-alive connection)",
        Format("%.2f", varno / baseline), "<= 3");
    if (failures != 0) Row("C1 failed calls", std::to_string(failures), "", "", "0");
}

// One raw gateway transaction (a put, which waits for a quorum's fsync) on
// a kept-alive connection: the baseline of C1 and C2.
struct RawTransaction {
    explicit RawTransaction(const varno::test::EtcdCluster& cluster) { client.Configure(cluster.Urls()); }
    bool operator()() {
        varno::cluster::Json answer;
        return client.Call("/v3/kv/txn", txn, Clock::now() + std::chrono::seconds(2), &answer) ==
               varno::cluster::CallResult::Ok;
    }
    varno::cluster::EtcdClient client;
    const varno::cluster::Json txn = {
        {"compare", varno::cluster::Json::array()},
        {"success", {{{"request_put", {{"key", varno::cluster::Base64("varno-bench/raw")}, {"value", ""}}}}}}};
};

// C2: the holder unlocks while a waiter in another process is in its wait;
// each round also times one raw transaction, so both see the same machine.
void HandOver(const Settings& settings, const varno::test::EtcdCluster& cluster) {
    const Text name = varno::test::UniqueName("c2");
    Peer waiter;
    RawTransaction raw(cluster);
    raw();  // the connection
    std::vector<double> latencies, transactions;
    for (int round = 0; round < settings.handovers; ++round) {
        const VarnoChar* holder = nullptr;
        if (Lock(1, name.c_str(), VARNO_TEXT("holder"), nullptr, &holder) != LockTaken) continue;
        waiter.Send("timed-lock " + ToToken(name) + " waiter");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the waiter watches by now
        const auto unlocked = Clock::now();
        Unlock(1, name.c_str());
        const std::string reply = waiter.Reply();
        if (reply.substr(0, 8) != "00000000") continue;
        const auto taken = Clock::time_point(std::chrono::nanoseconds(std::stoll(reply.substr(9))));
        latencies.push_back(std::chrono::duration<double, std::milli>(taken - unlocked).count());
        waiter.Ask("unlock " + ToToken(name));
        const auto start = Clock::now();
        if (raw()) transactions.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (latencies.empty() || transactions.empty()) return;
    const double median = Median(latencies), baseline = Median(transactions);
    Row("C2 hand-over to a waiting process, median", Format("%.2f ms", median),
        Format("%.2f ms", baseline) + " (one gateway transaction, same rounds)", Format("%.2f", median / baseline),
        "<= 1.5");
    Row("C2 hand-over to a waiting process, 99th percentile", Format("%.2f ms", Percentile(latencies, 0.99)),
        Format("%.2f ms", Percentile(transactions, 0.99)),
        Format("%.2f", Percentile(latencies, 0.99) / Percentile(transactions, 0.99)), "");
}

// C3: whole processes, taking turns.
void WholeProcess(const Settings& settings, const varno::test::EtcdCluster& cluster) {
    const std::string name = varno::test::ToUtf8(varno::test::UniqueName("c3"));
    const std::string tool = Beside("varno");
    std::vector<double> ours, theirs;
    int failures = 0;
    for (int i = 0; i < settings.processes; ++i) {
        auto start = Clock::now();
        if (!RunQuietly({tool, "run", name, "--", "true"})) ++failures;
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        if (!RunQuietly({"etcdctl", "--endpoints=" + cluster.Endpoints(), "lock", name + "-etcdctl", "true"}))
            ++failures;
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double varno = Median(ours), baseline = Median(theirs);
    Row("C3 `varno run NAME -- true`, whole process", Format("%.1f ms", varno),
        Format("%.1f ms", baseline) + " (`etcdctl lock NAME true`)", Format("%.2f", varno / baseline), "<= 0.5");
    if (failures != 0) Row("C3 failed runs", std::to_string(failures), "", "", "0");
}

double PeerCycle(Peer& peer, const Text& name, int ms);

// C1 and C2 with delay added each way between the clients and the members:
// peers whose VARNO_CLUSTER names relays that hold every answer back for the
// round trip, and raw transactions through the same relays, taking turns.
void AtDelay(const Settings& settings, const varno::test::EtcdCluster& cluster, int msEachWay) {
    const auto roundTrip = std::chrono::milliseconds(2 * msEachWay);
    std::vector<std::unique_ptr<varno::test::Relay>> links;
    std::string urls;
    for (int i = 0; i < cluster.size(); ++i) {
        links.push_back(std::make_unique<varno::test::Relay>(cluster.Url(i), roundTrip));
        urls += (urls.empty() ? "" : ",") + links.back()->Url();
    }
    const std::string direct = std::getenv("VARNO_CLUSTER");
    setenv("VARNO_CLUSTER", urls.c_str(), 1);
    Peer spinner, holder, waiter;
    setenv("VARNO_CLUSTER", direct.c_str(), 1);
    varno::cluster::EtcdClient raw;
    raw.Configure(urls);
    const varno::cluster::Json put = {
        {"compare", varno::cluster::Json::array()},
        {"success", {{{"request_put", {{"key", varno::cluster::Base64("varno-bench/raw-delayed")}, {"value", ""}}}}}}};
    const auto rawOnce = [&] {
        const auto start = Clock::now();
        varno::cluster::Json answer;
        raw.Call("/v3/kv/txn", put, Clock::now() + std::chrono::seconds(2), &answer);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    const Text name = varno::test::UniqueName("c1-delayed");
    const int ms = settings.cycles * 5;
    PeerCycle(spinner, name, 100);
    rawOnce();
    std::vector<double> cycles, raws;
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        cycles.push_back(PeerCycle(spinner, name, ms) / 1000.0);
        const auto start = Clock::now();
        std::vector<double> batch;
        while (Clock::now() - start < std::chrono::milliseconds(ms)) batch.push_back(rawOnce());
        raws.push_back(Median(batch));
    }
    const double rtt = static_cast<double>(roundTrip.count());
    const double c1 = Median(cycles), one = Median(raws);
    const std::string added = " at +" + std::to_string(msEachWay) + " ms each way (" +
                              std::to_string(2 * msEachWay) + " ms round trip), in a peer";
    Row(("C1 uncontended cycle" + added).c_str(), Format("%.2f ms", c1) + Format(" (%.2f round trips)", c1 / rtt),
        Format("%.2f ms", 2 * one) + Format(" (two raw transactions, %.2f round trips)", 2 * one / rtt),
        Format("%.2f", c1 / (2 * one)), "<= 1.1");

    const Text handed = varno::test::UniqueName("c2-delayed");
    std::vector<double> latencies, transactions;
    for (int round = 0; round < settings.handovers; ++round) {
        if (holder.Ask("lock " + ToToken(handed) + " holder").substr(0, 8) != "00000000") continue;
        waiter.Send("timed-lock " + ToToken(handed) + " waiter");
        std::this_thread::sleep_for(std::chrono::milliseconds(30) + 4 * roundTrip);  // the waiter watches by now
        const auto unlocked = Clock::now();
        holder.Send("unlock " + ToToken(handed));
        const std::string reply = waiter.Reply();
        holder.Reply();
        if (reply.substr(0, 8) != "00000000") continue;
        const auto taken = Clock::time_point(std::chrono::nanoseconds(std::stoll(reply.substr(9))));
        latencies.push_back(std::chrono::duration<double, std::milli>(taken - unlocked).count());
        waiter.Ask("unlock " + ToToken(handed));
        transactions.push_back(rawOnce());
    }
    if (latencies.empty() || transactions.empty()) return;
    const double c2 = Median(latencies), baseline = Median(transactions);
    Row(("C2 hand-over between peers" + added + ", median").c_str(),
        Format("%.2f ms", c2) + Format(" (%.2f round trips)", c2 / rtt),
        Format("%.2f ms", baseline) + Format(" (one raw transaction, %.2f round trips)", baseline / rtt),
        Format("%.2f", c2 / baseline), "<= 1.2");
}

// C4: P peers spin on one name for the same three seconds; every watch
// message with events that reaches any of them is counted by the links they
// speak through. A waiter woken by a commit not its own is one message more.
void Contended(const Settings& settings, const varno::test::EtcdCluster& cluster) {
    std::vector<std::unique_ptr<varno::test::Relay>> links;
    std::string urls;
    for (int i = 0; i < cluster.size(); ++i) {
        links.push_back(std::make_unique<varno::test::Relay>(cluster.Url(i), std::chrono::milliseconds(0)));
        urls += (urls.empty() ? "" : ",") + links.back()->Url();
    }
    const auto messages = [&] {
        int count = 0;
        for (const auto& link : links) count += link->WatchEvents();
        return count;
    };
    const std::string direct = std::getenv("VARNO_CLUSTER");
    for (const int processes : {settings.contenders / 2, settings.contenders}) {
        const Text name = varno::test::UniqueName("c4");
        setenv("VARNO_CLUSTER", urls.c_str(), 1);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < processes; ++i) peers.push_back(std::make_unique<Peer>());
        setenv("VARNO_CLUSTER", direct.c_str(), 1);
        const int ms = 3000;
        const int before = messages();
        for (auto& peer : peers) peer->Send("spin " + ToToken(name) + " " + std::to_string(ms));
        long turns = 0;
        for (auto& peer : peers) {
            const std::string reply = peer->Reply();
            if (reply.rfind("done ", 0) == 0) turns += std::stol(reply.substr(5));
        }
        if (turns == 0) continue;
        const double perTurn = static_cast<double>(messages() - before) / static_cast<double>(turns);
        Row(("C4 " + std::to_string(processes) + " processes taking turns at one name").c_str(),
            Format("%.2f watch messages an acquisition", perTurn),
            Format("%.0f acquisitions a second", static_cast<double>(turns) * 1000.0 / ms), "", "");
    }
}

// A peer whose library speaks to the secured cluster as user alice.
std::unique_ptr<Peer> SecuredPeer(const varno::test::EtcdCluster& secured, const varno::test::Security& security) {
    const std::string plain = std::getenv("VARNO_CLUSTER");
    setenv("VARNO_CLUSTER", secured.Urls().c_str(), 1);
    setenv("VARNO_CLUSTER_CA", (security.certificates / "ca.pem").c_str(), 1);
    setenv("VARNO_CLUSTER_CERT", (security.certificates / "client.pem").c_str(), 1);
    setenv("VARNO_CLUSTER_KEY", (security.certificates / "client.key").c_str(), 1);
    setenv("VARNO_CLUSTER_USER", "alice", 1);
    setenv("VARNO_CLUSTER_PASSWORD_FILE", (security.passwords / "alice.password").c_str(), 1);
    auto peer = std::make_unique<Peer>();
    setenv("VARNO_CLUSTER", plain.c_str(), 1);
    for (const char* name : {"VARNO_CLUSTER_CA", "VARNO_CLUSTER_CERT", "VARNO_CLUSTER_KEY", "VARNO_CLUSTER_USER",
                             "VARNO_CLUSTER_PASSWORD_FILE"}) {
        unsetenv(name);
    }
    return peer;
}

// Microseconds a Lock + Unlock cycle took in peer's turns of ms milliseconds.
double PeerCycle(Peer& peer, const Text& name, int ms) {
    const std::string reply = peer.Ask("spin " + ToToken(name) + " " + std::to_string(ms));
    const long turns = reply.rfind("done ", 0) == 0 ? std::stol(reply.substr(5)) : 0;
    return turns > 0 ? ms * 1000.0 / static_cast<double>(turns) : 0;
}

// C1 and C2 over TLS: peers of each kind take turns, so that both see the
// same machine; the handshake is paid once, on a kept-alive connection.
void OverTls(const Settings& settings, const varno::test::EtcdCluster& secured, const varno::test::Security& security) {
    const Text name = varno::test::UniqueName("c1-tls");
    Peer plain;
    const std::unique_ptr<Peer> tls = SecuredPeer(secured, security);
    const int ms = settings.cycles * 5;  // a few hundred cycles a batch
    std::vector<double> plainCycles, tlsCycles;
    PeerCycle(plain, name, 50);
    PeerCycle(*tls, name, 50);
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        plainCycles.push_back(PeerCycle(plain, name, ms));
        tlsCycles.push_back(PeerCycle(*tls, name, ms));
    }
    const double overTls = Median(tlsCycles), overPlain = Median(plainCycles);
    Row("C1 over TLS (client certificate, etcd user), in a peer", Format("%.0f us", overTls),
        Format("%.0f us", overPlain) + " (the same over plain HTTP, in a peer)", Format("%.2f", overTls / overPlain),
        "<= 1.2");

    // One gateway transaction (C1's baseline) over each, in this process:
    // what the members themselves spend on TLS and tokens.
    varno::cluster::EtcdClient plainRaw, tlsRaw;
    plainRaw.Configure(std::getenv("VARNO_CLUSTER"));
    tlsRaw.Configure(secured.Urls(),
                     {{(security.certificates / "ca.pem").string(), (security.certificates / "client.pem").string(),
                       (security.certificates / "client.key").string()},
                      "alice",
                      (security.passwords / "alice.password").string()});
    const varno::cluster::Json put = {
        {"compare", varno::cluster::Json::array()},
        {"success", {{{"request_put", {{"key", varno::cluster::Base64(security.prefix + "raw")}, {"value", ""}}}}}}};
    const auto rawBatch = [&](varno::cluster::EtcdClient& client) {
        const auto start = Clock::now();
        for (int i = 0; i < settings.cycles; ++i) {
            varno::cluster::Json answer;
            client.Call("/v3/kv/txn", put, Clock::now() + std::chrono::seconds(2), &answer);
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / settings.cycles;
    };
    std::vector<double> plainRawSamples, tlsRawSamples;
    rawBatch(plainRaw);
    rawBatch(tlsRaw);
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        plainRawSamples.push_back(rawBatch(plainRaw));
        tlsRawSamples.push_back(rawBatch(tlsRaw));
    }
    const double rawTls = Median(tlsRawSamples), rawPlain = Median(plainRawSamples);
    Row("one gateway transaction over TLS (client certificate, etcd user)", Format("%.0f us", rawTls),
        Format("%.0f us", rawPlain) + " (the same over plain HTTP)", Format("%.2f", rawTls / rawPlain), "");

    // The holder is a peer too: the time of its Unlock is taken as the
    // command is sent, which adds a pipe's latency to every hand-over.
    const Text handed = varno::test::UniqueName("c2-tls");
    const std::unique_ptr<Peer> holder = SecuredPeer(secured, security);
    std::vector<double> latencies;
    for (int round = 0; round < settings.handovers; ++round) {
        if (holder->Ask("lock " + ToToken(handed) + " holder").substr(0, 8) != "00000000") continue;
        tls->Send("timed-lock " + ToToken(handed) + " waiter");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the waiter watches by now
        const auto unlocked = Clock::now();
        holder->Send("unlock " + ToToken(handed));
        const std::string reply = tls->Reply();
        holder->Reply();
        if (reply.substr(0, 8) != "00000000") continue;
        const auto taken = Clock::time_point(std::chrono::nanoseconds(std::stoll(reply.substr(9))));
        latencies.push_back(std::chrono::duration<double, std::milli>(taken - unlocked).count());
        tls->Ask("unlock " + ToToken(handed));
    }
    if (latencies.empty()) return;
    Row("C2 over TLS, hand-over between peers, median", Format("%.2f ms", Median(latencies)), "", "", "");
    Row("C2 over TLS, hand-over between peers, 99th percentile", Format("%.2f ms", Percentile(latencies, 0.99)), "", "",
        "");
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) settings = Settings{5, 50, 20, 5, 20};
    std::random_device seed;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(seed() % 1000000);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("varno-cluster-bench-" + tag);
    int result = 0;
    try {
        varno::test::EtcdCluster cluster(folder / "etcd", 3);
        setenv("VARNO_CLUSTER", cluster.Urls().c_str(), 1);
        setenv("VARNO_CLUSTER_PREFIX", ("varno-bench-" + tag + "/").c_str(), 1);
        setenv("ETCDCTL_API", "3", 1);
        std::printf("cluster mode: 3 etcd members on loopback, %u processors\n\n", std::thread::hardware_concurrency());
        std::printf("| Benchmark | VARNO | Baseline | Ratio | Goal |\n|---|---|---|---|---|\n");
        Uncontended(settings, cluster);
        HandOver(settings, cluster);
        WholeProcess(settings, cluster);
        for (const int msEachWay : {1, 5}) AtDelay(settings, cluster, msEachWay);
        Contended(settings, cluster);
        varno::test::Security security;
        security.certificates = folder / "certificates";
        security.passwords = folder / "passwords";
        security.prefix = "varno-bench-" + tag + "/";
        security.tokenTtlSeconds = 300;
        varno::test::MakeCertificates(security.certificates);
        varno::test::MakePasswordFiles(security.passwords);
        varno::test::EtcdCluster secured(folder / "etcd-secured", 3, security);
        OverTls(settings, secured, security);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varno-cluster-bench: %s\n", error.what());
        result = 70;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::_Exit(result);
}
