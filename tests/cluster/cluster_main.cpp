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
#include "support/isolation.h"

namespace varno::test {
namespace {

std::unique_ptr<EtcdCluster> cluster;
std::string prefix;
std::filesystem::path folder;

}  // namespace

EtcdCluster& TheCluster() { return *cluster; }
const std::string& RunPrefix() { return prefix; }
const std::filesystem::path& RunFolder() { return folder; }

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
        cluster = std::make_unique<EtcdCluster>(folder / "etcd", 3);
        prefix = "varno-test-" + tag + "/";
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
