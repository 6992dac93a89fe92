/*
 * Runs a real etcd cluster on loopback as child processes, and lets tests kill, freeze and restart
 * members or move the leadership. The constructor picks ports, lists the members, launches them,
 * waits until they serve reads, and only then turns on authentication if passwords are given. The
 * member list is the shared state: Launch stores a process id there, Kill clears it, and the other
 * calls go by it. Questions about the cluster go through a short-lived client to one member's own
 * URL, with the credentials AdminSecurity finds right at that point.
 */
#include "cluster/etcd_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "cluster/etcd.h"
#include "cluster/tls_fixture.h"

namespace varno::test {
namespace {

// Tries the port by binding it on loopback and lets it go again for etcd to take. If no socket can
// be made, the port counts as taken.
bool PortFree(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// Distinct free ports in 20000-29999.
std::vector<int> FreePorts(std::size_t count) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(20000, 29999);
    std::set<int> chosen;
    std::vector<int> ports;
    for (int tries = 0; ports.size() < count && tries < 10000; ++tries) {
        const int port = pick(random);
        // The port is noted before it is tried, so one found busy is not tried again and none is
        // handed out twice.
        if (chosen.insert(port).second && PortFree(port)) ports.push_back(port);
    }
    if (ports.size() < count) throw std::runtime_error("no free loopback ports");
    return ports;
}

}  // namespace

EtcdCluster::EtcdCluster(const std::filesystem::path& folder, int members, Security security)
    : creator_(getpid()), folder_(folder), security_(std::move(security)) {
    std::filesystem::create_directories(folder_);
    // Two ports for each member, clients first and peers second: of six ports, m1 gets ports[2]
    // and ports[3].
    const std::vector<int> ports = FreePorts(std::size_t(members) * 2);
    // The process id and a port make the token differ from that of another test cluster on the
    // same machine, so that their members do not take each other for their own.
    token_ = "varno-test-" + std::to_string(getpid()) + "-" + std::to_string(ports[0]);
    for (int i = 0; i < members; ++i) {
        members_.push_back({"m" + std::to_string(i), ports[std::size_t(i) * 2], ports[std::size_t(i) * 2 + 1], -1});
    }
    // Only after the list is complete, since each member's command line names the peers of the
    // whole cluster.
    for (Member& member : members_) Launch(member, true);
    if (!AwaitQuorum(std::chrono::seconds(20))) throw std::runtime_error("the etcd cluster did not come up");
    // Users and roles are written through the cluster itself, so it has to have a quorum first.
    if (!security_.passwords.empty()) SetUpAuthentication();
}

cluster::ClientSecurity EtcdCluster::AdminSecurity() const {
    cluster::ClientSecurity security;
    if (!security_.certificates.empty()) {
        security.tls = {(security_.certificates / "ca.pem").string(), (security_.certificates / "client.pem").string(),
                        (security_.certificates / "client.key").string()};
    }
    // Certificates count from the start, but root's password only once authentication is on. The
    // constructor's own wait for a quorum therefore runs without a user.
    if (authenticated_) {
        security.user = "root";
        security.passwordFile = (security_.passwords / "root.password").string();
    }
    return security;
}

void EtcdCluster::SetUpAuthentication() {
    std::string etcdctl = "ETCDCTL_API=3 etcdctl --endpoints=" + Urls() + " --dial-timeout=5s";
    if (!security_.certificates.empty()) {
        const std::string dir = security_.certificates.string();
        etcdctl += " --cacert=" + dir + "/ca.pem --cert=" + dir + "/client.pem --key=" + dir + "/client.key";
    }
    // The order matters. etcd enables authentication only when a root user with the root role
    // exists, and from then on it would refuse these commands, which name no user; so that step
    // comes last. alice may read and write under the run's prefix only, while bob has a password
    // but no role.
    const std::vector<std::string> steps = {"user add root:" + PasswordOf("root"),
                                            "user grant-role root root",
                                            "role add varno",
                                            "role grant-permission --prefix=true varno readwrite " + security_.prefix,
                                            "user add alice:" + PasswordOf("alice"),
                                            "user grant-role alice varno",
                                            "user add bob:" + PasswordOf("bob"),
                                            "auth enable"};
    for (const std::string& step : steps) {
        // The shell runs each step, and what it prints is added to etcdctl.log in the cluster's
        // folder.
        const std::string command = etcdctl + " " + step + " >>'" + (folder_ / "etcdctl.log").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("etcdctl " + step + " failed");
    }
    authenticated_ = true;
}

EtcdCluster::~EtcdCluster() {
    // A process forked from the tests has a copy of this object; if it ran the destructor, it
    // would kill its parent's members and delete their data.
    if (getpid() != creator_) return;
    // Kill waits for each process to end, so no member is still writing when the folder is
    // removed.
    for (int i = 0; i < size(); ++i) Kill(i);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string EtcdCluster::Url(int member) const {
    return Scheme() + "127.0.0.1:" + std::to_string(members_[std::size_t(member)].clientPort);
}

// Starts with the given member and wraps around: with three members, Urls(1) lists 1, 2, 0. That
// way a test chooses which member stands first in a client's list.
std::string EtcdCluster::Urls(int first) const {
    std::string urls;
    for (int i = 0; i < size(); ++i) {
        if (!urls.empty()) urls += ',';
        urls += Url((first + i) % size());
    }
    return urls;
}

// Host and port without a scheme, in the order of the members.
std::string EtcdCluster::Endpoints() const {
    std::string endpoints;
    for (const Member& member : members_) {
        if (!endpoints.empty()) endpoints += ',';
        endpoints += "127.0.0.1:" + std::to_string(member.clientPort);
    }
    return endpoints;
}

// A member keeps its ports, data folder and log file over restarts, so it comes back as the same
// member with its history. fresh is true only for the first start, when the members form the
// cluster together.
void EtcdCluster::Launch(Member& member, bool fresh) {
    std::string initial;
    for (const Member& other : members_) {
        if (!initial.empty()) initial += ',';
        // Links between members stay plain http even on a secured cluster; the certificates cover
        // the client side alone.
        initial += other.name + "=http://127.0.0.1:" + std::to_string(other.peerPort);
    }
    const std::string client = Scheme() + "127.0.0.1:" + std::to_string(member.clientPort);
    const std::string peer = "http://127.0.0.1:" + std::to_string(member.peerPort);
    const std::string data = (folder_ / member.name).string();
    const std::string log = (folder_ / (member.name + ".log")).string();
    std::vector<std::string> args = {
        "etcd", "--name=" + member.name, "--data-dir=" + data, "--listen-client-urls=" + client,
        "--advertise-client-urls=" + client, "--listen-peer-urls=" + peer, "--initial-advertise-peer-urls=" + peer,
        "--initial-cluster=" + initial, "--initial-cluster-token=" + token_,
        std::string("--initial-cluster-state=") + (fresh ? "new" : "existing"),
        // Quick elections, so that a test of a lost leader stays short.
        "--heartbeat-interval=50", "--election-timeout=500", "--logger=zap", "--log-outputs=stderr"};
    if (!security_.certificates.empty()) {
        const std::string dir = security_.certificates.string();
        // The last flag makes the member ask every client for a certificate signed by the same
        // authority.
        for (std::string flag : {"--cert-file=" + dir + "/member.pem", "--key-file=" + dir + "/member.key",
                                 "--trusted-ca-file=" + dir + "/ca.pem", std::string("--client-cert-auth")}) {
            args.push_back(std::move(flag));
        }
    }
    if (!security_.passwords.empty()) args.push_back("--auth-token-ttl=" + std::to_string(security_.tokenTtlSeconds));
    // These pointers lead into the strings of args, so all flags must be in place by now: a later
    // push_back could move the strings.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Everything the child needs is built before the fork. In a program with several threads, the
    // child cannot count on the heap's lock being free, so it makes system calls only.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Never outlive the test program, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Appending keeps the log of earlier starts. Close-on-exec does not pass to the copies
        // dup2 makes, so etcd inherits just its standard streams from here.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in >= 0) dup2(in, 0);
        execvp("etcd", argv.data());
        // Reached only if etcd could not be run. _exit skips the exit handlers and buffered output
        // copied from the parent, which notices the failure when the member does not answer.
        _exit(127);
    }
    member.pid = pid;
}

// SIGKILL also ends a frozen member, so there is no need to thaw it first.
void EtcdCluster::Kill(int member) {
    Member& m = members_[std::size_t(member)];
    if (m.pid <= 0) return;
    kill(m.pid, SIGKILL);
    int status = 0;
    // Reaps the process, and makes sure that its ports and data folder are free before a Start.
    waitpid(m.pid, &status, 0);
    m.pid = -1;
}

// Does nothing for a member that has a process. Linux ties the death signal set in Launch to the
// thread that forked, so call this from a thread that outlives the member.
void EtcdCluster::Start(int member) {
    Member& m = members_[std::size_t(member)];
    if (m.pid <= 0) Launch(m, false);
}

// A stopped process keeps its sockets: connections still open but nothing answers, whereas a
// killed member refuses them at once.
void EtcdCluster::Freeze(int member) {
    if (Running(member)) kill(members_[std::size_t(member)].pid, SIGSTOP);
}

void EtcdCluster::Thaw(int member) {
    if (Running(member)) kill(members_[std::size_t(member)].pid, SIGCONT);
}

namespace {

// A member id as the gateway writes it: a 64-bit number without sign, as a
// string. Compared as it stands, since half of all ids lie beyond what a
// signed number holds and would all read as the same one.
std::string MemberId(const cluster::Json* object, const char* name) {
    const cluster::Json* id = object != nullptr ? cluster::Member(*object, name) : nullptr;
    if (id == nullptr) return {};
    // Any other type gives an empty string, the same as a missing field, and callers take that as
    // not known.
    return id->is_string() ? id->get<std::string>() : id->is_number() ? id->dump() : std::string();
}

}  // namespace

// Works in two steps: a running member names the leader by id, then each running member is asked
// for its own id until one matches. Gives the member's index, or -1 if nobody could name a leader
// that answers.
int EtcdCluster::Leader() const {
    for (int i = 0; i < size(); ++i) {
        if (!Running(i)) continue;
        cluster::EtcdClient client;
        // Only one URL is given, so the answer is this member's own view and not that of another
        // the client moved on to.
        client.Configure(Url(i), AdminSecurity());
        cluster::Json status;
        if (client.Call("/v3/maintenance/status", cluster::Json::object(),
                        cluster::Clock::now() + std::chrono::milliseconds(500), &status) != cluster::CallResult::Ok) {
            continue;
        }
        const std::string leader = MemberId(&status, "leader");
        // An id of 0 means this member knows no leader, as during an election.
        if (leader.empty() || leader == "0") continue;
        for (int j = 0; j < size(); ++j) {
            if (!Running(j)) continue;
            cluster::EtcdClient other;
            other.Configure(Url(j), AdminSecurity());
            cluster::Json mine;
            if (other.Call("/v3/maintenance/status", cluster::Json::object(),
                           cluster::Clock::now() + std::chrono::milliseconds(500), &mine) == cluster::CallResult::Ok &&
                MemberId(cluster::Member(mine, "header"), "member_id") == leader) {
                return j;
            }
        }
    }
    return -1;
}

bool EtcdCluster::MakeFollower(int member) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Set once a hand-over has been tried. A member that was never seen leading needs no settling,
    // and the call returns at once.
    bool handedOn = false;
    while (std::chrono::steady_clock::now() < end) {
        const int leader = Leader();
        // Requests just after a hand-over may be told the leader changed:
        // the cluster is settled first.
        if (leader >= 0 && leader != member) return !handedOn || AwaitQuorum(std::chrono::seconds(5));
        if (leader == member) {
            handedOn = true;
            // A member just thawed may still name itself for a moment, and
            // then refuses the hand-over: asked again on the next round.
            const int target = (member + 1) % size();
            cluster::EtcdClient client;
            client.Configure(Url(target), AdminSecurity());
            cluster::Json status;
            // One deadline covers both requests, the target's id and the hand-over, so a round
            // stays short.
            const auto deadline = cluster::Clock::now() + std::chrono::seconds(1);
            if (client.Call("/v3/maintenance/status", cluster::Json::object(), deadline, &status) ==
                cluster::CallResult::Ok) {
                const std::string id = MemberId(cluster::Member(status, "header"), "member_id");
                cluster::EtcdClient current;
                // The request goes to the present leader itself. Its answer is not looked at,
                // because the next round asks again who leads.
                current.Configure(Url(member), AdminSecurity());
                cluster::Json moved;
                if (!id.empty())
                    current.Call("/v3/maintenance/transfer-leadership", {{"targetID", id}}, deadline, &moved);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool EtcdCluster::AwaitQuorum(std::chrono::milliseconds timeout) const {
    // Every running member must answer a linearizable read, which only a
    // quorum serves: a member that was just restarted may otherwise accept a
    // client and keep it waiting while it catches up.
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The time is checked between rounds only, so a round begun just before the end still runs to
    // its own finish.
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (int i = 0; i < size() && all; ++i) {
            // Killed members are passed over: the result speaks for the running ones, and a
            // cluster with one member down can still pass.
            if (!Running(i)) continue;
            cluster::EtcdClient client;
            client.Configure(Url(i), AdminSecurity());
            cluster::Json answer;
            // The key need not exist, since a read that finds nothing is also Ok. The loop stops
            // at the first member that fails, and the next round asks all of them again.
            all =
                client.Call("/v3/kv/range", {{"key", cluster::Base64("varno-test-probe")}},
                            cluster::Clock::now() + std::chrono::milliseconds(500), &answer) == cluster::CallResult::Ok;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace varno::test
