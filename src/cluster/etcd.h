// A client of etcd's v3 API through its JSON gateway: unary calls on kept-
// alive connections that move to the next member when one cannot answer, and
// watches of one key, or two, for a deletion or a write. Keys and values travel base64-encoded;
// 64-bit numbers travel as strings.
// Divisions: the JSON members; requests (range, compare, operation,
// transaction); answers (range, transaction) parsed once; the client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/auth.h"
#include "cluster/http.h"
#include "cluster/json.h"
#include "cluster/tls.h"

namespace varno::cluster {

std::string Base64(std::string_view bytes);
bool FromBase64(std::string_view text, std::string* bytes);

// The member of object called name, or null when object is no object or has
// no such member.
const Json* Member(const Json& object, const char* name);
// An int64 the gateway sent as a string (or a number); 0 when missing.
std::int64_t Number(const Json& object, const char* name);
// A base64 member decoded; empty when missing.
std::string Bytes(const Json& object, const char* name);

// ---- Requests: a range, a compare, an operation, a transaction. Each makes
// the JSON the gateway takes; nothing else writes a request's members.

// A read of key, or with end of every key in [key, end).
struct Range {
    enum class Order { None, Ascend, Descend };  // by create revision
    explicit Range(std::string from, std::string rangeEnd = {}) : key(std::move(from)), end(std::move(rangeEnd)) {}
    std::string key;
    std::string end;
    Order order = Order::None;
    std::int64_t limit = 0;  // 0: all
    bool keysOnly = false;
    // Answered by the member asked, from what it has applied so far.
    bool serializable = false;
    std::int64_t minCreateRevision = 0;  // 0: no bound
    std::int64_t maxCreateRevision = 0;

    Json ToJson() const;
};

// A condition of a transaction on the key (or, with an end, on every key of
// the range).
struct Compare {
    enum class Target { Create, Mod, Value, Version };
    enum class Result { Equal, Greater, Less, NotEqual };
    std::string key;
    std::string end;
    Target target = Target::Create;
    Result result = Result::Equal;
    std::int64_t revision = 0;  // of Create and Mod; the count of Version
    std::string value;          // of Value

    // Created at revision; 0 says the key (every key of the range) is absent.
    static Compare CreatedAt(const std::string& key, std::int64_t revision, const std::string& end = {});
    // Every key of the range was created after revision.
    static Compare CreatedAfter(const std::string& key, const std::string& end, std::int64_t revision);
    static Compare ModifiedAt(const std::string& key, std::int64_t revision);
    static Compare ValueIs(const std::string& key, const std::string& value);
    static Compare VersionIs(const std::string& key, std::int64_t version);
    Json ToJson() const;
};

class Txn;

// One operation of a transaction's success or failure branch.
class Operation {
public:
    // lease 0: none.
    static Operation Put(const std::string& key, const std::string& value, std::int64_t lease = 0);
    // Writes key again as it is, value and lease: a mark in its watchers' stream.
    static Operation Touch(const std::string& key);
    static Operation Read(const Range& range);
    static Operation Read(const std::string& key) { return Read(Range{key}); }
    static Operation Delete(const std::string& key);
    static Operation Nested(const Txn& txn);
    const Json& ToJson() const { return request_; }

private:
    Operation(const char* kind, Json request) : request_({{kind, std::move(request)}}) {}
    Json request_;
};

// Where an operation's response stands among those of the branch that ran.
struct Reply {
    std::size_t index = 0;
};

class Txn {
public:
    Txn& If(const Compare& compare);
    Reply Then(const Operation& operation);
    Reply Else(const Operation& operation);
    Json ToJson() const;

private:
    Json compare_ = Json::array();
    Json success_ = Json::array();
    Json failure_ = Json::array();
};

// ---- Answers: parsed once, read through their types.

// A key of a range answer, its key and value decoded.
struct KeyValue {
    std::string key;
    std::string value;
    std::int64_t createRevision = 0;
    std::int64_t modRevision = 0;
    std::int64_t version = 0;
    std::int64_t lease = 0;
};

struct RangeResult {
    explicit RangeResult(const Json& answer);
    // The answer was a range's: an object whose kvs, if any, are a list.
    bool is_ok() const { return ok; }
    // The first key, or null when the range found none.
    const KeyValue* first() const { return kvs.empty() ? nullptr : &kvs.front(); }

    bool ok = false;
    std::vector<KeyValue> kvs;
};

// The response of one operation of the branch that ran.
struct Response {
    enum class Kind { Unknown, Range, Put, DeleteRange, Txn };
    explicit Response(const Json& response);
    Kind kind = Kind::Unknown;
    std::vector<KeyValue> kvs;  // of Range
    std::int64_t deleted = 0;   // of DeleteRange
};

class TxnResult {
public:
    explicit TxnResult(const Json& answer);
    // The answer was a transaction's: an object whose responses, if any,
    // are a list.
    bool is_ok() const { return ok_; }
    bool succeeded() const { return succeeded_; }
    // The store's revision once the transaction was applied.
    std::int64_t revision() const { return revision_; }
    std::size_t size() const { return responses_.size(); }
    // Null when the branch that ran has no such response.
    const Response* response(Reply reply) const;
    // The first key that the reply's range found; null when it found none,
    // or the reply is no range's.
    const KeyValue* first(Reply reply) const;

private:
    bool ok_ = false;
    bool succeeded_ = false;
    std::int64_t revision_ = 0;
    std::vector<Response> responses_;
};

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
    // Why the last Configure refused its URLs, for the setting's user: the
    // URL that does not parse, or the mixed kinds. Empty after a success.
    const std::string& Refusal() const { return refusal_; }

    // POSTs request to path (say "/v3/kv/txn") and parses the answer.
    CallResult Call(std::string_view path, const Json& request, Deadline deadline, Json* answer);

    // Until deadline, waits for key to be deleted at revision fromRevision or
    // later; Failed when the watch could not be kept (the caller looks again).
    WatchResult AwaitDelete(const std::string& key, std::int64_t fromRevision, Deadline deadline);
    // Until deadline, waits for key's deletion or a write of putKey, at
    // fromRevision or later, watching those two keys alone (two watches on
    // one stream): a commit to any other key reaches no one here. *withPut
    // says whether putKey was written (a hand-over marks its next holder so,
    // in the commit that deletes the holder's key). The two watches answer
    // apart, in either order: a deletion seen first waits a moment for the
    // write of its commit before it is reported alone.
    WatchResult AwaitDeleteOrPut(const std::string& key, const std::string& putKey, std::int64_t fromRevision,
                                 Deadline deadline, bool* withPut);

    // Closes the idle connections.
    void Disconnect();

    // Why the last call that failed did: "certificate of 127.0.0.1 not
    // trusted", "authentication failed for user alice". Empty when none has.
    std::string Failure() const;
    // The last failure says only that no member answered in time, as against
    // a refusal (TLS, a user, a permission) or a member that closed.
    bool FailureIsSilence() const;

private:
    // What a watch's events say: nothing awaited; the awaited event; or one
    // that a further event of the same commit may yet complete, which is
    // waited for a moment (kCompletionWait) before it counts alone.
    enum class Seen { Nothing, Awaited, AwaitedUnlessMore };
    // The watches that creates asks for (one create request a line) until
    // seen(events, state) says the awaited event came (Deleted), the
    // deadline passed, or the stream failed.
    WatchResult Watch(const std::string& creates, Deadline deadline, Seen (*seen)(const Json& events, void* state),
                      void* state);
    CallResult CallWithToken(std::string_view path, const std::string& body, const std::string& token,
                             Deadline deadline, Json* answer);
    // The token to send, authenticating first when none is held; not Ok
    // (and the reason noted) when the cluster does not give one.
    CallResult Authorize(Deadline deadline, std::string* token);
    void NoteFailure(std::string reason, bool silence = false);
    void ConfigureSecurity(const ClientSecurity& security);

    // The end of one attempt: its share of what is left of the call among
    // the members not yet tried, or what the member needs when that is more
    // (never past the call's deadline).
    static Deadline AttemptDeadline(Deadline deadline, std::size_t untried, Clock::duration need = {});
    // What each member has taken, smoothed as TCP smooths its round trips:
    // to open a connection, and to answer a request on an open one.
    struct Timing {
        Clock::duration open{}, openSpread{};
        Clock::duration answer{}, answerSpread{};
        bool opened = false;
        bool answered = false;
    };
    // The time an attempt on member gets before its silence counts as a
    // stall; zero when nothing is known of any member. Under mutex_.
    Clock::duration OpenAllowance(std::size_t member) const;
    Clock::duration AnswerAllowance(std::size_t member) const;
    std::size_t IndexOf(const Endpoint& endpoint) const;
    void NoteOpen(const Endpoint& endpoint, Clock::duration took);
    void NoteAnswer(const Endpoint& endpoint, Clock::duration took);
    // The time a request on connection gets before it counts as stalled.
    Clock::duration RequestAllowance(const HttpConnection& connection, bool reused);
    static bool IsEtcdAnswer(int status, const Json& answer);
    // An idle connection (*reused) or a new one to the preferred member;
    // null with *why when none can be opened.
    // A new one is given until shareDeadline to open, or longer (up to
    // deadline) when the member is known to need it.
    std::unique_ptr<HttpConnection> TakeConnection(Deadline shareDeadline, Deadline deadline, bool* reused,
                                                   std::string* why);
    void GiveBack(std::unique_ptr<HttpConnection> connection);
    void MoveOn(const Endpoint& failed);

    std::vector<Endpoint> endpoints_;
    std::string refusal_;
    Credentials credentials_;
    std::string prefix_;        // of the keys, for the reasons given
    std::string setupFailure_;  // why TLS cannot be set up; calls fail with it
    mutable std::mutex mutex_;  // guards what follows
    std::string failure_;
    bool failureIsSilence_ = false;
    std::size_t preferred_ = 0;  // a choice of each process's own, so that processes spread over the members
    std::vector<Timing> timing_;  // by member
    std::vector<std::unique_ptr<HttpConnection>> idle_;
};

}  // namespace varno::cluster
