// The tool in cluster mode: the option that selects it, and reading the
// cluster's record where the local tool reads the local one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "text.h"

namespace varno::tool {

// "--cluster URLS" (or "--cluster=URLS") before the command: selects
// cluster mode with those members for the library and the tool, then runs
// main on the words after it. Wrong usage gives 64.
bool IsClusterOption(const Text& word);
int WithClusterOption(const std::vector<Text>& arguments, int (*main)(const std::vector<Text>&));

// VARNO_CLUSTER is set: locks and records are the cluster's.
bool ClusterMode();

// Why the last cluster call of the library or of the tool failed, for the
// tool's messages; empty when none has.
std::string ClusterFailure();

// Why the cluster gave no answer when the command looked at name: "the
// cluster does not answer" when no member answered in time, else the
// refusal the client kept ("cannot look at NAME: certificate of 127.0.0.1
// not trusted").
std::string WhyNoClusterAnswer(const Text& name);

// The next look asks the cluster again, for a command that watches a lock.
void LookAgain();

// Whether the cluster answered when the command looked at name (each
// command looks once, within one deadline; the next two read that look).
bool ClusterAnswers(const Text& name);
// The recorded holder; empty when none is recorded, when the record names
// another key than the one that holds (a holder outside VARNO), or when the
// cluster does not answer.
Text ClusterRecordedHolder(const Text& name);
// Free, Held or Abandoned as a local mutex would be; none when the cluster
// does not answer.
std::optional<platform::MutexState> InspectClusterLock(const Text& name);
// Every record as (lock name, holder); false when the cluster does not answer.
bool ListClusterRecords(std::vector<std::pair<Text, Text>>& records);
// For --json: the lock's folder in the cluster's key space (its name as
// encoded there) and, while it is held, its holder's fencing token; none
// when the cluster does not answer.
struct ClusterLockKeys {
    std::string folder;
    std::optional<std::int64_t> fencingToken;
};
std::optional<ClusterLockKeys> ClusterKeysOf(const Text& name);
// For the command of `run`: VARNO_FENCING_TOKEN, the revision at which this
// holder's key was made, which grows with every new holder. The library
// knows it from the transaction that made its key: no request is made.
// False when the calling thread no longer holds name (its lease is lost).
bool ExportFencingToken(const Text& name);
// forget in cluster mode. A record goes only in a transaction that finds no
// key in the folder of its lock (nobody holds the lock or waits for it) and
// the record as it was read, so a lock taken meanwhile keeps its record.
enum class ClusterForgotten { Yes, Held, Failed };
// The record of name (found without regard to case): kept while name, or
// the name the record was written for, is held.
ClusterForgotten ForgetClusterRecord(const Text& name);
// The records of free locks last changed more than olderThanDays days ago;
// false when the cluster does not answer the listing. The cluster keeps no
// times: each run leaves a mark of the day, <prefix>forget/<day>, at a
// revision of that time, and a record is old enough when it last changed
// before a mark that old (0 days: every record).
struct ClusterForgetCounts {
    std::size_t forgotten = 0, held = 0, failed = 0;
};
bool ForgetFreeClusterRecords(std::int64_t olderThanDays, ClusterForgetCounts& counts);

// From now on, a lease found lost while the tool holds a lock ends the
// command that RunCommand runs, and ClusterLockLost says so.
void EndCommandIfLockLost();
bool ClusterLockLost();

}  // namespace varno::tool
