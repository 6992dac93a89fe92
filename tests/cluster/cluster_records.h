// The holder record of a lock name as the cluster holds it, read directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cluster/cluster_main.h"
#include "cluster/etcd.h"
#include "cluster/record.h"
#include "support/text.h"

namespace varno::test {

inline std::optional<cluster::HolderRecord> ReadRecord(const Text& lockName) {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    const cluster::KeySpace keys{RunPrefix()};
    cluster::Json answer;
    if (client.Call("/v3/kv/range", {{"key", cluster::Base64(keys.RecordKey(lockName.data(), lockName.size()))}},
                    cluster::Clock::now() + std::chrono::seconds(2), &answer) != cluster::CallResult::Ok) {
        return std::nullopt;
    }
    const cluster::Json* kvs = cluster::Member(answer, "kvs");
    if (kvs == nullptr || kvs->empty()) return std::nullopt;
    cluster::HolderRecord record;
    if (!cluster::ParseRecord(cluster::Bytes((*kvs)[0], "value"), &record)) return std::nullopt;
    return record;
}

inline std::optional<std::string> RecordedOwner(const Text& lockName) {
    const auto record = ReadRecord(lockName);
    if (!record) return std::nullopt;
    return ToUtf8(record->owner);
}

// The keys under a lock name's folder, as the cluster's range answer lists
// them (in key order). A cluster that does not answer fails the test: an
// empty folder read from no answer would prove a lock free.
inline cluster::Json LockFolderKeys(const Text& name) {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    const std::string folder = cluster::KeySpace{RunPrefix()}.LockFolder(name.data(), name.size());
    cluster::Json answer;
    const cluster::CallResult read = client.Call(
        "/v3/kv/range", {{"key", cluster::Base64(folder)}, {"range_end", cluster::Base64(cluster::FolderEnd(folder))}},
        cluster::Clock::now() + std::chrono::seconds(2), &answer);
    if (read != cluster::CallResult::Ok) {
        ADD_FAILURE() << "the cluster did not answer the read of " << folder;
        return cluster::Json::array();
    }
    const cluster::Json* kvs = cluster::Member(answer, "kvs");
    return kvs != nullptr && kvs->is_array() ? *kvs : cluster::Json::array();
}

// The lease ID carried by the first key under name's folder; 0 while none.
inline std::int64_t HoldingLease(const Text& name) {
    const cluster::Json kvs = LockFolderKeys(name);
    return kvs.empty() ? 0 : cluster::Number(kvs[0], "lease");
}

// Revokes a lease behind its process's back, as a cluster lets one go.
inline bool RevokeLease(std::int64_t lease) {
    cluster::EtcdClient client;
    client.Configure(TheCluster().Urls());
    cluster::Json answer;
    return client.Call("/v3/lease/revoke", {{"ID", std::to_string(lease)}},
                       cluster::Clock::now() + std::chrono::seconds(2), &answer) == cluster::CallResult::Ok;
}

}  // namespace varno::test
