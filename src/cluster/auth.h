// An etcd user's credentials: the password read from its file when a token
// is needed (and dropped at once), the token the members gave, and what an
// answer says about either. The client makes the calls; this only knows the
// protocol's words.
// Divisions: the password file; the token.
#pragma once

#include <mutex>
#include <string>

#include "cluster/json.h"

namespace varno::cluster {

// --- The password file
// The first line of file, without its line end. Natively a file that its
// group or others may read is refused, as ssh refuses such a key. On failure
// *reason names the file, never what it holds.
bool ReadPassword(const std::string& file, std::string* password, std::string* reason);

// --- The token
class Credentials {
public:
    // VARNO_CLUSTER_USER and VARNO_CLUSTER_PASSWORD_FILE; none when no user
    // is set.
    void Configure(std::string user, std::string passwordFile);
    bool Needed() const { return !user_.empty(); }
    const std::string& user() const { return user_; }

    // The token held, or empty when the next call must authenticate first.
    std::string Token();
    // The body of /v3/auth/authenticate; false with *reason when the
    // password cannot be read.
    bool AuthenticateRequest(Json* request, std::string* reason) const;
    // Keeps the token of an answer to /v3/auth/authenticate.
    bool Accept(const Json& answer);
    // A member refused token as invalid or expired: the next call
    // authenticates again, unless another thread has done so already.
    void Forget(const std::string& token);

private:
    std::string user_;
    std::string passwordFile_;
    std::mutex mutex_;  // guards token_
    std::string token_;
};

// The member's answer says the token is unknown to it, or expired.
bool RefusesToken(const Json& answer);
// The member's answer says the lease a request names is unknown to it.
bool RefusesLease(const Json& answer);
// Why a member refused a request, in the user's words: "authentication
// failed for user alice", "permission denied for user alice on varno/".
std::string RefusalReason(const Json& answer, int status, const std::string& user, const std::string& prefix);

}  // namespace varno::cluster
