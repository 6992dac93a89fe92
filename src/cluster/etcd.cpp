// The etcd client: its members and security from the settings, unary calls
// that fail over from member to member on kept-alive connections and
// authenticate again when a token is refused, and the watches of a deletion
// or a write. The JSON it sends and reads is etcd_codec.h's.
#include "cluster/etcd.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cluster/names.h"
#include "cluster/process.h"
#include "cluster/settings.h"
#include "cluster/tls.h"

namespace varno::cluster {
namespace {

std::string Named(const Endpoint& endpoint) { return HostAndPort(endpoint); }

// A failure at the end of an attempt's time is its running out (waits are
// rounded to milliseconds, so it may come a little before), which says less
// than the reasons the attempts before it gave.
bool OutOfTime(Deadline attemptDeadline) { return Clock::now() + std::chrono::milliseconds(5) >= attemptDeadline; }

// Which member a process asks first: one of its own, so that the processes
// of many hosts spread their connections and keep-alives over the members
// instead of all loading the first URL. The process id spreads the
// processes of one host; a hash of it with the clock keeps hosts whose ids
// agree (containers started alike) from all choosing the same. Failing
// over goes on from there round the list.
std::size_t FirstMember(std::size_t members) {
    if (members <= 1) return 0;
    std::uint64_t mixed = ProcessNumber() * 0x9E3779B97F4A7C15ull;
    mixed ^= static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) >> 10;
    mixed ^= mixed >> 29;
    return static_cast<std::size_t>((ProcessNumber() + (mixed >> 33)) % members);
}

// A smoothed time and its spread, as TCP smooths round trips (gains 1/8 and
// 1/4); the first sample sets both.
void Smooth(Clock::duration sample, Clock::duration* mean, Clock::duration* spread, bool* known) {
    if (!*known) {
        *mean = sample;
        *spread = sample / 2;
        *known = true;
        return;
    }
    const Clock::duration error = sample - *mean;
    *mean += error / 8;
    *spread += ((error < Clock::duration::zero() ? -error : error) - *spread) / 4;
}

// What a member that took mean (give or take spread) is given before its
// silence is taken for a stall.
Clock::duration Allowance(Clock::duration mean, Clock::duration spread) { return 2 * mean + 4 * spread; }

// Idle kept-alive connections beyond this many are closed.
constexpr std::size_t kMaxIdle = 4;
// A member that is down refuses at once; wait a little before asking the
// same set again so a call does not spin through its deadline.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// How long a watch that saw a deletion waits for the write that the same
// commit may have made to another watched key. The member sends the two
// watches' events one after the other, so it comes at once when it comes;
// the wait is spent only when the deletion was no hand-over, before a look
// that the caller makes anyway.
constexpr auto kCompletionWait = std::chrono::milliseconds(25);

}  // namespace

ClientSecurity SecurityOfEnvironment() {
    return {TlsSettingsOfEnvironment(), Setting("VARNO_CLUSTER_USER"), Setting("VARNO_CLUSTER_PASSWORD_FILE")};
}

bool EtcdClient::Configure(std::string_view urls, const ClientSecurity& security) {
    endpoints_.clear();
    refusal_.clear();
    while (!urls.empty()) {
        const std::size_t comma = urls.find(',');
        std::string_view url = urls.substr(0, comma);
        while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
        while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
        Endpoint endpoint;
        if (!url.empty()) {
            if (!ParseEndpoint(url, &endpoint)) {
                endpoints_.clear();
                refusal_ = "VARNO_CLUSTER's member " + std::string(url) +
                           " is no http://HOST:PORT or https://HOST:PORT URL";
                return false;
            }
            endpoints_.push_back(endpoint);
        }
        if (comma == std::string_view::npos) break;
        urls.remove_prefix(comma + 1);
    }
    if (endpoints_.empty()) {
        refusal_ = "VARNO_CLUSTER names no member URL";
        return false;
    }
    for (const Endpoint& endpoint : endpoints_) {
        if (endpoint.secure != endpoints_.front().secure) {
            endpoints_.clear();
            refusal_ =
                "VARNO_CLUSTER mixes http:// and https:// members: a member spoken to in plain HTTP would show "
                "anyone on the way the names, holders and token that TLS hides on the others; list only "
                "https:// members (or only http://)";
            return false;
        }
    }
    ConfigureSecurity(security);
    timing_.assign(endpoints_.size(), Timing{});
    preferred_ = FirstMember(endpoints_.size());
    idle_.clear();
    return true;
}

void EtcdClient::ConfigureSecurity(const ClientSecurity& security) {
    prefix_ = KeySpaceOfEnvironment().prefix;
    credentials_.Configure(security.user, security.passwordFile);
    setupFailure_.clear();
    if (!endpoints_.front().secure) return;
    // Without a context every call fails, for the reason kept here: a
    // https:// cluster is never spoken to in plain.
    const std::shared_ptr<TlsContext> context = MakeTlsContext(security.tls, &setupFailure_);
    for (Endpoint& endpoint : endpoints_) endpoint.tls = context;
}

std::string EtcdClient::Failure() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failure_;
}

bool EtcdClient::FailureIsSilence() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failureIsSilence_;
}

// Both fields change under one lock so that they describe the same failure. Success does not clear
// them.
void EtcdClient::NoteFailure(std::string reason, bool silence) {
    std::lock_guard<std::mutex> guard(mutex_);
    failure_ = std::move(reason);
    failureIsSilence_ = silence;
}

std::unique_ptr<HttpConnection> EtcdClient::TakeConnection(Deadline shareDeadline, Deadline deadline, bool* reused,
                                                           std::string* why) {
    Endpoint endpoint;
    Clock::duration allowance{};
    *reused = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<HttpConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            *reused = true;
            return connection;
        }
        endpoint = endpoints_[preferred_];
        allowance = OpenAllowance(preferred_);
    }
    const Deadline start = Clock::now();
    const Deadline connectDeadline = std::min(deadline, std::max(shareDeadline, start + allowance));
    auto connection = std::make_unique<HttpConnection>();
    if (!connection->Open(endpoint, connectDeadline, deadline)) {
        *why = !connection->failure().empty() ? connection->failure() : "cannot connect to " + Named(endpoint);
        // A member refuses, or stays silent past what it needs: the next is
        // tried. One that the call's end cut short is not blamed for it.
        if (!OutOfTime(deadline) || connectDeadline - start >= allowance) MoveOn(endpoint);
        return nullptr;
    }
    NoteOpen(endpoint, connection->openTime());
    return connection;
}

std::size_t EtcdClient::IndexOf(const Endpoint& endpoint) const {
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_[i].host == endpoint.host && endpoints_[i].port == endpoint.port) return i;
    }
    return 0;
}

Clock::duration EtcdClient::OpenAllowance(std::size_t member) const {
    const Timing& own = timing_[member];
    if (own.opened) return Allowance(own.open, own.openSpread);
    // A member not yet reached is taken to be as far as the farthest one
    // that was.
    Clock::duration most{};
    for (const Timing& other : timing_) {
        if (other.opened) most = std::max(most, Allowance(other.open, other.openSpread));
    }
    return most;
}

Clock::duration EtcdClient::AnswerAllowance(std::size_t member) const {
    const Timing& own = timing_[member];
    if (own.answered) return Allowance(own.answer, own.answerSpread);
    Clock::duration most{};
    for (const Timing& other : timing_) {
        if (other.answered) most = std::max(most, Allowance(other.answer, other.answerSpread));
    }
    return most;
}

Clock::duration EtcdClient::RequestAllowance(const HttpConnection& connection, bool reused) {
    Clock::duration allowance;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        allowance = AnswerAllowance(IndexOf(connection.endpoint()));
    }
    // Before any answer, a request (its round trip and the cluster's commit,
    // a round trip among the members) is given four of the round trips the
    // connection took to open.
    if (allowance == Clock::duration::zero() && !reused) allowance = 4 * connection.connectTime();
    return allowance;
}

void EtcdClient::NoteOpen(const Endpoint& endpoint, Clock::duration took) {
    std::lock_guard<std::mutex> guard(mutex_);
    Timing& timing = timing_[IndexOf(endpoint)];
    Smooth(took, &timing.open, &timing.openSpread, &timing.opened);
}

void EtcdClient::NoteAnswer(const Endpoint& endpoint, Clock::duration took) {
    std::lock_guard<std::mutex> guard(mutex_);
    Timing& timing = timing_[IndexOf(endpoint)];
    Smooth(took, &timing.answer, &timing.answerSpread, &timing.answered);
}

void EtcdClient::GiveBack(std::unique_ptr<HttpConnection> connection) {
    // A closed connection is simply destroyed on return.
    if (!connection->IsOpen()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    // A connection to a member other calls have moved away from is not kept.
    if (idle_.size() < kMaxIdle && connection->endpoint().host == endpoints_[preferred_].host &&
        connection->endpoint().port == endpoints_[preferred_].port) {
        idle_.push_back(std::move(connection));
    }
}

// Several calls may fail on one member at about the same time. With three members and 0 preferred,
// the first failure moves to 1; the second still names 0, sees that 1 is current and leaves it, so
// no member is skipped unasked.
void EtcdClient::MoveOn(const Endpoint& failed) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Endpoint& current = endpoints_[preferred_];
    if (current.host != failed.host || current.port != failed.port) return;  // moved on already
    preferred_ = (preferred_ + 1) % endpoints_.size();
    // The pool holds connections to the member just left. With a single member the index stays the
    // same, but the pool is still emptied and the next attempt connects anew.
    idle_.clear();
}

void EtcdClient::Disconnect() {
    std::lock_guard<std::mutex> guard(mutex_);
    idle_.clear();
}

Deadline EtcdClient::AttemptDeadline(Deadline deadline, std::size_t untried, Clock::duration need) {
    // A member that accepts and never answers (stopped, or cut off from
    // the others) must not take the whole call: each attempt gets its share
    // of what is left, so that two such members still leave a third its own.
    // But never less than the member needs: a healthy member far away would
    // otherwise be left for the next, and that for the next, when little of
    // the call is left or the round trip is long.
    const Deadline now = Clock::now();
    if (untried <= 1 || deadline <= now) return deadline;
    return std::min(deadline, std::max(now + (deadline - now) / static_cast<int>(untried), now + need));
}

bool EtcdClient::IsEtcdAnswer(int status, const Json& answer) {
    // Whatever the gateway says comes as an object: a header (or a stream's
    // result) when it succeeds, an error and its code when it does not.
    if (!answer.is_object()) return false;
    if (status == 200) return Member(answer, "header") != nullptr || Member(answer, "result") != nullptr;
    return Member(answer, "error") != nullptr || Member(answer, "code") != nullptr ||
           Member(answer, "message") != nullptr;
}

// On Refused, *answer holds the member's error; on Unreachable from the attempts it is null. At
// most two rounds run, and both share the one deadline.
CallResult EtcdClient::Call(std::string_view path, const Json& request, Deadline deadline, Json* answer) {
    if (!setupFailure_.empty()) {
        NoteFailure(setupFailure_);
        return CallResult::Unreachable;
    }
    const std::string body = request.dump();
    // A token expires after minutes without use, and a restarted member
    // knows none: refused once for it, authenticate again.
    for (int round = 0;; ++round) {
        std::string token;
        if (credentials_.Needed()) {
            const CallResult authorized = Authorize(deadline, &token);
            if (authorized != CallResult::Ok) return authorized;
        }
        const CallResult result = CallWithToken(path, body, token, deadline, answer);
        // Only a refusal of the token itself is worth a second round; a denied permission would be
        // denied again.
        if (result != CallResult::Refused || round > 0 || !credentials_.Needed() || !RefusesToken(*answer)) {
            return result;
        }
        credentials_.Forget(token);
    }
}

// Posts through CallWithToken rather than Call, which would come back here for a token without
// end.
CallResult EtcdClient::Authorize(Deadline deadline, std::string* token) {
    *token = credentials_.Token();
    if (!token->empty()) return CallResult::Ok;
    Json request;
    std::string reason;
    if (!credentials_.AuthenticateRequest(&request, &reason)) {
        NoteFailure(std::move(reason));
        return CallResult::Refused;
    }
    Json answer;
    const CallResult result = CallWithToken("/v3/auth/authenticate", request.dump(), {}, deadline, &answer);
    request = Json();  // the password goes no further
    // CallWithToken has noted the reason already.
    if (result != CallResult::Ok) return result;
    if (!credentials_.Accept(answer)) {
        NoteFailure("authentication failed for user " + credentials_.user() + " (the cluster gave no token)");
        return CallResult::Refused;
    }
    *token = credentials_.Token();
    return CallResult::Ok;
}

CallResult EtcdClient::CallWithToken(std::string_view path, const std::string& body, const std::string& token,
                                     Deadline deadline, Json* answer) {
    std::size_t attempts = 0;
    std::size_t untried = endpoints_.size();
    // What the attempts said; running out of time says less than any of it.
    std::string why;
    bool whyIsSilence = false;  // why says only that time ran out
    while (Clock::now() < deadline) {
        // Once every member has been tried, pause before the next round.
        if (attempts > 0 && attempts % endpoints_.size() == 0) {
            std::this_thread::sleep_until(std::min(Clock::now() + kRetryPause, deadline));
            untried = endpoints_.size();
        }
        ++attempts;
        const Deadline shareDeadline = AttemptDeadline(deadline, untried);
        bool reused = false;
        std::string refused;
        std::unique_ptr<HttpConnection> connection = TakeConnection(shareDeadline, deadline, &reused, &refused);
        if (connection == nullptr) {
            if (why.empty() || !OutOfTime(shareDeadline)) {
                whyIsSilence = OutOfTime(shareDeadline);
                why = std::move(refused);
            }
            if (untried > 1) --untried;
            continue;
        }
        connection->Authorize(token);
        const Endpoint endpoint = connection->endpoint();
        const Clock::duration allowance = RequestAllowance(*connection, reused);
        const Deadline sent = Clock::now();
        const Deadline attemptDeadline = std::min(deadline, std::max(shareDeadline, sent + allowance));
        int status = 0;
        std::string text;
        const HttpOutcome outcome = connection->Post(path, body, attemptDeadline, &status, &text);
        const Clock::duration took = Clock::now() - sent;
        if (outcome != HttpOutcome::Answered) {
            // A kept-alive connection the member closed while idle is no
            // sign of its death: a fresh one is tried before moving on. A
            // fresh one that is closed, reset, cut short or left unanswered
            // is the member's fault.
            if (outcome == HttpOutcome::Unreached && reused) {
                --attempts;
                continue;
            }
            if (!connection->failure().empty()) {
                why = connection->failure();
                whyIsSilence = false;
            } else if (outcome != HttpOutcome::TimedOut) {
                whyIsSilence = false;
                why = Named(endpoint) + (endpoint.secure ? " closed the connection without an answer"
                                                         : " closed the connection without an answer (a TLS port? "
                                                           "use https://)");
            } else if (why.empty()) {
                why = Named(endpoint) + " did not answer in time";
                whyIsSilence = true;
            }
            // Silent for what it needs is a stall, and the next member is
            // tried; silent only until the call ran out says nothing of it.
            if (outcome != HttpOutcome::TimedOut || attemptDeadline - sent >= allowance) MoveOn(endpoint);
            if (untried > 1) --untried;
            continue;
        }
        *answer = Json::parse(text, nullptr, false);
        // Garbage, even under a 200, is no answer of etcd's; and 503 and the
        // like (no leader, a member that is stopping, a request that timed
        // out in raft) may go better on another member.
        if (!IsEtcdAnswer(status, *answer) || status >= 500) {
            whyIsSilence = false;
            why = text.find("HTTP request to an HTTPS server") != std::string::npos
                      ? Named(endpoint) + " speaks TLS: use https://"
                      : Named(endpoint) + " answered HTTP status " + std::to_string(status) +
                            (status == 200 ? " with no etcd answer" : "");
            MoveOn(endpoint);
            if (untried > 1) --untried;
            continue;
        }
        // What a member took to answer; not its errors, which a member
        // without a leader may take its own time over.
        NoteAnswer(endpoint, took);
        if (status != 200) NoteFailure(RefusalReason(*answer, status, credentials_.user(), prefix_));
        GiveBack(std::move(connection));
        return status == 200 ? CallResult::Ok : CallResult::Refused;
    }
    *answer = Json();
    if (why.empty()) {
        NoteFailure("no member answered in time", true);
    } else {
        NoteFailure(std::move(why), whyIsSilence);
    }
    return CallResult::Unreachable;
}

WatchResult EtcdClient::Watch(const std::string& creates, Deadline deadline,
                              Seen (*seen)(const Json& events, void* state), void* state) {
    Endpoint endpoint;
    Clock::duration need{};
    {
        std::lock_guard<std::mutex> guard(mutex_);
        endpoint = endpoints_[preferred_];
        need = OpenAllowance(preferred_) + AnswerAllowance(preferred_);
    }
    // A member that never answers must leave the caller time to look again
    // elsewhere: the watch's head gets an attempt's share of the time, or
    // what the member needs when that is more.
    const Deadline headDeadline = AttemptDeadline(deadline, endpoints_.size(), need);
    HttpConnection connection;
    const std::string token = credentials_.Token();
    connection.Authorize(token);
    if (!connection.Open(endpoint, headDeadline, deadline)) {
        MoveOn(endpoint);
        return Clock::now() < deadline ? WatchResult::Failed : WatchResult::TimedOut;
    }
    int status = 0;
    HttpOutcome outcome = connection.StartStream("/v3/watch", creates, headDeadline, &status);
    if (outcome != HttpOutcome::Answered || status != 200) {
        // A refused token is no fault of the member's.
        if (status == 401) {
            credentials_.Forget(token);
        } else {
            MoveOn(endpoint);
        }
        return Clock::now() < deadline ? WatchResult::Failed : WatchResult::TimedOut;
    }
    std::string line;
    // Once an event that more of its commit may complete has come, the
    // stream is read only a moment longer.
    bool awaited = false;
    Deadline until = deadline;
    while ((outcome = connection.NextLine(until, &line)) == HttpOutcome::Answered) {
        const Json message = Json::parse(line, nullptr, false);
        const Json* result = Member(message, "result");
        if (result == nullptr) return awaited ? WatchResult::Deleted : WatchResult::Failed;  // an error in the stream
        const Json* canceled = Member(*result, "canceled");
        if (canceled != nullptr && canceled->is_boolean() && canceled->get<bool>()) {
            // The stream is refused this way when the token has expired.
            const Json* why = Member(*result, "cancel_reason");
            if (why != nullptr && why->is_string() &&
                why->get_ref<const std::string&>().find("auth token") != std::string::npos) {
                credentials_.Forget(token);
            }
            return awaited ? WatchResult::Deleted : WatchResult::Failed;
        }
        const Json* events = Member(*result, "events");
        if (events == nullptr || !events->is_array()) continue;
        const Seen found = seen(*events, state);
        if (found == Seen::Awaited) return WatchResult::Deleted;
        if (found == Seen::AwaitedUnlessMore && !awaited) {
            awaited = true;
            until = std::min(deadline, Clock::now() + kCompletionWait);
        }
    }
    if (awaited) return WatchResult::Deleted;
    if (outcome == HttpOutcome::TimedOut) return WatchResult::TimedOut;
    MoveOn(endpoint);
    return WatchResult::Failed;
}

namespace {

bool IsEvent(const Json& event, const char* kind) {
    const Json* type = Member(event, "type");
    // PUT is the default, which the gateway may leave out.
    if (type == nullptr) return std::string_view(kind) == "PUT";
    return type->is_string() && type->get_ref<const std::string&>() == kind;
}

struct DeleteOrPut {
    const std::string& key;
    const std::string& putKey;
    bool* withPut;
};

std::string WatchCreate(const std::string& key, std::int64_t fromRevision, const char* filter) {
    const Json create = {
        {"create_request",
         {{"key", Base64(key)}, {"start_revision", std::to_string(fromRevision)}, {"filters", {filter}}}}};
    return create.dump();
}

}  // namespace

WatchResult EtcdClient::AwaitDelete(const std::string& key, std::int64_t fromRevision, Deadline deadline) {
    return Watch(
        WatchCreate(key, fromRevision, "NOPUT"), deadline,
        [](const Json& events, void*) {
            for (const Json& event : events) {
                if (IsEvent(event, "DELETE")) return Seen::Awaited;
            }
            return Seen::Nothing;
        },
        nullptr);
}

WatchResult EtcdClient::AwaitDeleteOrPut(const std::string& key, const std::string& putKey, std::int64_t fromRevision,
                                         Deadline deadline, bool* withPut) {
    *withPut = false;
    // The gateway reads a stream's requests one JSON object after another.
    const std::string creates =
        WatchCreate(key, fromRevision, "NOPUT") + "\n" + WatchCreate(putKey, fromRevision, "NODELETE") + "\n";
    DeleteOrPut awaited{key, putKey, withPut};
    return Watch(
        creates, deadline,
        [](const Json& events, void* state) {
            const DeleteOrPut& wanted = *static_cast<const DeleteOrPut*>(state);
            bool deleted = false;
            for (const Json& event : events) {
                const Json* kv = Member(event, "kv");
                if (kv == nullptr) continue;
                const std::string written = Bytes(*kv, "key");
                if (IsEvent(event, "PUT") && written == wanted.putKey) {
                    *wanted.withPut = true;
                    return Seen::Awaited;
                }
                deleted = deleted || (IsEvent(event, "DELETE") && written == wanted.key);
            }
            return deleted ? Seen::AwaitedUnlessMore : Seen::Nothing;
        },
        &awaited);
}

}  // namespace varno::cluster
