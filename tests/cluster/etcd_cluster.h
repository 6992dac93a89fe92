// A real etcd cluster for the tests: members on loopback ports picked at
// random, data in a fresh folder, every member stopped by its process id
// when the cluster object goes (and killed with the test program should it
// die first).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/etcd.h"

namespace varno::test {

// A cluster as etcd's guide secures one: https client URLs with
// --client-cert-auth, and authentication on with a short token lifetime.
struct Security {
    std::filesystem::path certificates;  // of MakeCertificates (tls_fixture.h); empty for plain HTTP
    std::filesystem::path passwords;     // of MakePasswordFiles; empty for no authentication
    std::string prefix;                  // what role "varno" may read and write
    int tokenTtlSeconds = 2;
};

class EtcdCluster {
public:
    // Starts members members and waits until they answer as one cluster.
    EtcdCluster(const std::filesystem::path& folder, int members, Security security = {});
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;

    int size() const { return static_cast<int>(members_.size()); }
    std::string Url(int member) const;
    // Every member's URL, comma-separated, starting with member first.
    std::string Urls(int first = 0) const;
    // "host:port" of every member, for etcdctl.
    std::string Endpoints() const;
    // How the harness's own clients (as root) reach the cluster.
    cluster::ClientSecurity AdminSecurity() const;

    void Kill(int member);   // SIGKILL, as a crash would
    void Start(int member);  // again, on its old data
    // SIGSTOP: its ports still accept, nothing answers. Thaw is SIGCONT.
    void Freeze(int member);
    void Thaw(int member);
    bool Running(int member) const { return members_[std::size_t(member)].pid > 0; }
    // The member that leads now, or -1 when none answers with one.
    int Leader() const;
    // Hands the leadership on while member leads: whether member is a
    // follower within a few seconds.
    bool MakeFollower(int member) const;
    // Until timeout, waits for every running member to answer a linearizable
    // read (which only a quorum serves).
    bool AwaitQuorum(std::chrono::milliseconds timeout) const;

private:
    struct Member {
        std::string name;
        int clientPort = 0;
        int peerPort = 0;
        pid_t pid = -1;
    };
    void Launch(Member& member, bool fresh);
    std::string Scheme() const { return security_.certificates.empty() ? "http://" : "https://"; }
    // etcdctl's own words for the users, the role and authentication.
    void SetUpAuthentication();

    pid_t creator_;  // a child made by fork leaves the members alone
    std::filesystem::path folder_;
    std::string token_;
    Security security_;
    bool authenticated_ = false;
    std::vector<Member> members_;
};

}  // namespace varno::test
