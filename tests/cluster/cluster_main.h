// What every cluster test shares: the cluster the test program started, and
// the key space and folders this run has to itself.
#pragma once

#include <filesystem>
#include <string>

#include "cluster/etcd_cluster.h"

namespace varno::test {

EtcdCluster& TheCluster();
// VARNO_CLUSTER_PREFIX of this run.
const std::string& RunPrefix();
// A folder of this run's own, removed at its end.
const std::filesystem::path& RunFolder();
// How the run's cluster is secured: nothing of it, unless the program was
// built for the secured cluster.
const Security& RunSecurity();

}  // namespace varno::test
