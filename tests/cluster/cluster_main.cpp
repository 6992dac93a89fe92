// Starts a 3-member etcd cluster for the whole run and points the library,
// and every peer the tests start, at it: VARNO_CLUSTER, a key prefix of the
// run's own, a short lease, and folders of its own for any local state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>

#include "cluster/cluster_main.h"
#include "cluster/tls_fixture.h"
#include "support/isolation.h"

namespace varno::test {
namespace {

std::unique_ptr<EtcdCluster> cluster;
std::string prefix;
std::filesystem::path folder;
Security security;

// Built with VARNO_SECURED_CLUSTER, the program runs its tests on a cluster
// secured as etcd's guide says, as user alice with a client certificate.
void Secure(const std::string& tag) {
#if defined(VARNO_SECURED_CLUSTER)
    security.certificates = folder / "certificates";
    security.passwords = folder / "passwords";
    security.prefix = "varno/test-" + tag + "/";
    MakeCertificates(security.certificates);
    MakePasswordFiles(security.passwords);
    setenv("VARNO_CLUSTER_CA", (security.certificates / "ca.pem").c_str(), 1);
#if defined(VARNO_SECURED_WINE)
    // VARNO.dll reads the certificate and its key from one PKCS#12 file, as
    // the native library can too.
    setenv("VARNO_CLUSTER_CERT", (security.certificates / "client.p12").c_str(), 1);
#else
    setenv("VARNO_CLUSTER_CERT", (security.certificates / "client.pem").c_str(), 1);
    setenv("VARNO_CLUSTER_KEY", (security.certificates / "client.key").c_str(), 1);
#endif
    setenv("VARNO_CLUSTER_USER", "alice", 1);
    setenv("VARNO_CLUSTER_PASSWORD_FILE", (security.passwords / "alice.password").c_str(), 1);
#else
    security.prefix = "varno-test-" + tag + "/";
#endif
}

}  // namespace

EtcdCluster& TheCluster() { return *cluster; }
const std::string& RunPrefix() { return prefix; }
const std::filesystem::path& RunFolder() { return folder; }
const Security& RunSecurity() { return security; }

}  // namespace varno::test

int main(int argc, char** argv) {
    using namespace varno::test;
    ::testing::InitGoogleTest(&argc, argv);
    std::random_device seed;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(seed() % 1000000);
    // The run's own namespace and store, which the peers and the tool share.
    RunIsolation isolation(Isolation::MakeOwn);
    folder = RunRoot() / ("cluster-" + tag);
    std::filesystem::create_directories(folder);
    int result = 1;
    try {
        Secure(tag);
        prefix = security.prefix;
        cluster = std::make_unique<EtcdCluster>(folder / "etcd", 3, security);
        setenv("VARNO_CLUSTER", cluster->Urls().c_str(), 1);
        setenv("VARNO_CLUSTER_PREFIX", prefix.c_str(), 1);
        setenv("VARNO_CLUSTER_TTL", "2", 1);
        result = RUN_ALL_TESTS();
    } catch (const std::exception& error) {
        std::cerr << "cluster tests: " << error.what() << "\n";
    }
    cluster.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    isolation.Leave();
    // Skips the library's exit-time work (its lease is gone with the cluster).
    std::_Exit(result);
}
