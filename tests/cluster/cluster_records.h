// The holder record of a lock name as the cluster holds it, read directly.
#pragma once

#include <optional>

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

}  // namespace varno::test
