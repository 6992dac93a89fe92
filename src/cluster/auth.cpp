/*
 * Logs in to etcd with a password kept in a file and reads the meaning of its error answers.
 * AuthenticateRequest reads the password file anew and builds the request, Accept stores the token
 * from the answer, and Token hands out a copy for later requests. When RefusesToken recognises a
 * refusal, Forget drops that token so that a new login can replace it. The token is shared between
 * threads under mutex_.
 */
#include "cluster/auth.h"

#include <cstdio>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cluster/etcd.h"
#include "cluster/settings.h"

namespace varno::cluster {
namespace {

// In bytes. The read buffers are two larger, so a password of 4096 bytes still fits with its
// "\r\n", and one of 4097 shows as too long instead of being cut to fit.
constexpr std::size_t kMaxPassword = 4096;

// The words of etcd's error, say "etcdserver: permission denied".
std::string ErrorOf(const Json& answer) {
    // "error" goes before "message"; a member that is missing or not a string is passed over, and
    // with neither the result is empty.
    for (const char* name : {"error", "message"}) {
        const Json* text = Member(answer, name);
        if (text != nullptr && text->is_string()) return text->get<std::string>();
    }
    return {};
}

bool Says(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

#if !defined(_WIN32)
// Opened without following a link and without waiting on a FIFO; a file
// others may read has been read by them already, as far as we know.
bool ReadSecretFile(const std::string& file, std::string* contents, std::string* reason) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = "cannot open the password file " + file;
        return false;
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the file checked is the very file read below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *reason = "the password file " + file + " is not a regular file";
        return false;
    }
    // One group or other bit is enough: 0640 leaves 0040 and is refused, while 0600 and 0400 pass.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        *reason = "the password file " + file + " is open to group or others: refused (chmod 600 it)";
        return false;
    }
    char buffer[kMaxPassword + 2];
    std::size_t size = 0;
    ssize_t got;
    // read may return less than was asked for, so it is repeated until the file ends or the buffer
    // is full.
    while (size < sizeof buffer && (got = ::read(fd, buffer + size, sizeof buffer - size)) > 0) {
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    contents->assign(buffer, size);
    return true;
}
#else
bool ReadSecretFile(const std::string& file, std::string* contents, std::string* reason) {
    std::FILE* stream = OpenSettingFile(file);
    if (stream == nullptr) {
        *reason = "cannot open the password file " + file;
        return false;
    }
    char buffer[kMaxPassword + 2];
    const std::size_t size = std::fread(buffer, 1, sizeof buffer, stream);
    std::fclose(stream);
    contents->assign(buffer, size);
    return true;
}
#endif

}  // namespace

bool ReadPassword(const std::string& file, std::string* password, std::string* reason) {
    if (file.empty()) {
        *reason = "VARNO_CLUSTER_USER is set without VARNO_CLUSTER_PASSWORD_FILE";
        return false;
    }
    std::string contents;
    if (!ReadSecretFile(file, &contents, reason)) return false;
    // "secret\r\nnote" becomes "secret"; a file that starts with a line break leaves nothing and
    // is refused below.
    const std::size_t end = contents.find_first_of("\r\n");
    if (end != std::string::npos) contents.resize(end);
    if (contents.empty() || contents.size() > kMaxPassword) {
        *reason = "the password file " + file + " holds no password on its first line";
        return false;
    }
    // The caller's string changes only on success.
    password->swap(contents);
    return true;
}

// user_ and passwordFile_ are set outside the mutex, and AuthenticateRequest reads them without
// it, so this must finish before another thread authenticates.
void Credentials::Configure(std::string user, std::string passwordFile) {
    user_ = std::move(user);
    passwordFile_ = std::move(passwordFile);
    std::lock_guard<std::mutex> guard(mutex_);
    token_.clear();
}

std::string Credentials::Token() {
    std::lock_guard<std::mutex> guard(mutex_);
    return token_;
}

bool Credentials::AuthenticateRequest(Json* request, std::string* reason) const {
    std::string password;
    if (!ReadPassword(passwordFile_, &password, reason)) return false;
    *request = {{"name", user_}, {"password", std::move(password)}};
    return true;
}

// On false the earlier token stays as it was.
bool Credentials::Accept(const Json& answer) {
    const Json* token = Member(answer, "token");
    if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    token_ = token->get<std::string>();
    return true;
}

void Credentials::Forget(const std::string& token) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Another thread may have logged in again meanwhile: if "t1" was refused but token_ is already
    // "t2", the new token is kept.
    if (token_ == token) token_.clear();
}

bool RefusesToken(const Json& answer) {
    const std::string error = ErrorOf(answer);
    return Says(error, "invalid auth token") || Says(error, "auth token is expired");
}

bool RefusesLease(const Json& answer) { return Says(ErrorOf(answer), "requested lease not found"); }

std::string RefusalReason(const Json& answer, int status, const std::string& user, const std::string& prefix) {
    const std::string error = ErrorOf(answer);
    const std::string who = user.empty() ? std::string("no user (VARNO_CLUSTER_USER)") : "user " + user;
    // The first match wins; other error text is quoted whole, and the HTTP status serves only when
    // there is no text.
    if (Says(error, "authentication failed")) return "authentication failed for " + who;
    if (Says(error, "permission denied")) return "permission denied for " + who + " on " + prefix;
    if (Says(error, "user name is empty")) return "the cluster requires a user (VARNO_CLUSTER_USER)";
    if (Says(error, "authentication is not enabled")) return "the cluster has authentication off";
    if (!error.empty()) return "the cluster refused the request (" + error + ")";
    return "the cluster refused the request (HTTP status " + std::to_string(status) + ")";
}

}  // namespace varno::cluster
