// A client of etcd's v3 API through its JSON gateway: unary calls on kept-
// alive connections that move to the next member when one cannot answer, and
// a watch for one key's deletion. Keys and values travel base64-encoded;
// 64-bit numbers travel as strings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The library is built without exceptions: parse errors come back as a
// discarded value, and only non-throwing accessors are used.
#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION
#endif
#include <nlohmann/json.hpp>

#include "cluster/auth.h"
#include "cluster/http.h"
#include "cluster/tls.h"

namespace varno::cluster {

using Json = nlohmann::json;

std::string Base64(std::string_view bytes);
bool FromBase64(std::string_view text, std::string* bytes);

// The member of object called name, or null when object is no object or has
// no such member.
const Json* Member(const Json& object, const char* name);
// An int64 the gateway sent as a string (or a number); 0 when missing.
std::int64_t Number(const Json& object, const char* name);
// A base64 member decoded; empty when missing.
std::string Bytes(const Json& object, const char* name);

enum class CallResult {
    Ok,
    Refused,      // a member answered with an error
    Unreachable,  // no member answered before the deadline
};

enum class WatchResult { Deleted, TimedOut, Failed };

// How a client proves itself: TLS settings for https:// members, and an etcd
// user. Of the library's settings by default.
struct ClientSecurity {
    TlsSettings tls;
    std::string user;          // VARNO_CLUSTER_USER; none when empty
    std::string passwordFile;  // VARNO_CLUSTER_PASSWORD_FILE
};
ClientSecurity SecurityOfEnvironment();

class EtcdClient {
public:
    // urls: comma-separated member URLs; false when none parses, or when
    // http:// and https:// are mixed (a member spoken to in plain would
    // undo the others' TLS). The TLS settings and the user are the
    // library's own settings (tls.h, auth.h).
    bool Configure(std::string_view urls) { return Configure(urls, SecurityOfEnvironment()); }
    bool Configure(std::string_view urls, const ClientSecurity& security);
    std::size_t MemberCount() const { return endpoints_.size(); }

    // POSTs request to path (say "/v3/kv/txn") and parses the answer.
    CallResult Call(std::string_view path, const Json& request, Deadline deadline, Json* answer);

    // Until deadline, waits for key to be deleted at revision fromRevision or
    // later; Failed when the watch could not be kept (the caller looks again).
    WatchResult AwaitDelete(const std::string& key, std::int64_t fromRevision, Deadline deadline);
    // The same, watching every key of [folder, folderEnd) so as to see what
    // else the deletion's revision did: *withPut says whether it also wrote
    // putKey (a hand-over names its next holder so).
    WatchResult AwaitDeleteWithPut(const std::string& folder, const std::string& folderEnd, const std::string& key,
                                   const std::string& putKey, std::int64_t fromRevision, Deadline deadline,
                                   bool* withPut);

    // Closes the idle connections.
    void Disconnect();

    // Why the last call that failed did: "certificate of 127.0.0.1 not
    // trusted", "authentication failed for user alice". Empty when none has.
    std::string Failure() const;

private:
    // The watch of create's keys until seen(events, state) says the awaited
    // event came (Deleted), the deadline passed, or the stream failed.
    WatchResult Watch(const Json& create, Deadline deadline, bool (*seen)(const Json& events, void* state),
                      void* state);
    CallResult CallWithToken(std::string_view path, const std::string& body, const std::string& token,
                             Deadline deadline, Json* answer);
    // The token to send, authenticating first when none is held; not Ok
    // (and the reason noted) when the cluster does not give one.
    CallResult Authorize(Deadline deadline, std::string* token);
    void NoteFailure(std::string reason);
    void ConfigureSecurity(const ClientSecurity& security);

    // The end of one attempt: its share of what is left of the call among
    // the members not yet tried.
    static Deadline AttemptDeadline(Deadline deadline, std::size_t untried);
    static bool IsEtcdAnswer(int status, const Json& answer);
    // An idle connection (*reused) or a new one to the preferred member;
    // null with *why when none can be opened.
    std::unique_ptr<HttpConnection> TakeConnection(Deadline deadline, bool* reused, std::string* why);
    void GiveBack(std::unique_ptr<HttpConnection> connection);
    void MoveOn(const Endpoint& failed);

    std::vector<Endpoint> endpoints_;
    Credentials credentials_;
    std::string prefix_;        // of the keys, for the reasons given
    std::string setupFailure_;  // why TLS cannot be set up; calls fail with it
    mutable std::mutex mutex_;  // guards what follows
    std::string failure_;
    std::size_t preferred_ = 0;
    std::vector<std::unique_ptr<HttpConnection>> idle_;
};

}  // namespace varno::cluster
