// A client of etcd's v3 API through its JSON gateway: unary calls on kept-
// alive connections that move to the next member when one cannot answer, and
// watches of one key, or two, for a deletion or a write. What it sends and
// reads is etcd_codec.h's, which comes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/auth.h"
#include "cluster/etcd_codec.h"
#include "cluster/http.h"
#include "cluster/json.h"
#include "cluster/tls.h"

namespace varno::cluster {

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
