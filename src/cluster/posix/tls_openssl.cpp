// TLS over OpenSSL 3, loaded with dlopen the first time a client of a
// https:// member is made: a program in local mode, or in cluster mode over
// plain HTTP, never maps it. The few declarations used are written out here
// with the library's types kept opaque.
// Divisions: the library and its functions; the settings; the context (trust,
// client certificate from PEM or PKCS#12); the session (handshake with chain
// and host verification, records, close); reasons.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "cluster/settings.h"
#include "cluster/tls.h"

namespace varno::cluster {
namespace {

// --- The library and its functions
struct SslMethod;
struct SslContext;
struct Ssl;
struct VerifyParameters;
struct Bio;
struct Pkcs12;
struct X509;
struct PrivateKey;

constexpr std::uint64_t kInitNoAtExit = 0x00080000;
constexpr int kVerifyPeer = 1;
constexpr int kFileTypePem = 1;
constexpr int kControlSetMinimumVersion = 123;
constexpr long kTls12 = 0x0303;
constexpr int kControlSetServerName = 55;
constexpr long kServerNameIsHostName = 0;
constexpr int kErrorSsl = 1;
constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;
constexpr int kErrorZeroReturn = 6;
constexpr long kVerifyOk = 0;
constexpr long kHostnameMismatch = 62;
constexpr long kAddressMismatch = 64;

// Every function used, one row each: the member's name, the exported name,
// the result and the parameters. libcrypto's are found through libssl,
// which depends on it.
// clang-format off
#define VARNO_OPENSSL_FUNCTIONS(X) \
    X(initialize, "OPENSSL_init_ssl", int, (std::uint64_t, const void*))                                   \
    X(clientMethod, "TLS_client_method", const SslMethod*, ())                                             \
    X(newContext, "SSL_CTX_new", SslContext*, (const SslMethod*))                                          \
    X(freeContext, "SSL_CTX_free", void, (SslContext*))                                                    \
    X(contextControl, "SSL_CTX_ctrl", long, (SslContext*, int, long, void*))                               \
    X(setVerify, "SSL_CTX_set_verify", void, (SslContext*, int, void*))                                    \
    X(loadVerifyLocations, "SSL_CTX_load_verify_locations", int, (SslContext*, const char*, const char*))  \
    X(setDefaultVerifyPaths, "SSL_CTX_set_default_verify_paths", int, (SslContext*))                       \
    X(useCertificateChainFile, "SSL_CTX_use_certificate_chain_file", int, (SslContext*, const char*))      \
    X(usePrivateKeyFile, "SSL_CTX_use_PrivateKey_file", int, (SslContext*, const char*, int))              \
    X(useCertificate, "SSL_CTX_use_certificate", int, (SslContext*, X509*))                                \
    X(usePrivateKey, "SSL_CTX_use_PrivateKey", int, (SslContext*, PrivateKey*))                            \
    X(checkPrivateKey, "SSL_CTX_check_private_key", int, (const SslContext*))                              \
    X(newSession, "SSL_new", Ssl*, (SslContext*))                                                          \
    X(freeSession, "SSL_free", void, (Ssl*))                                                               \
    X(setFd, "SSL_set_fd", int, (Ssl*, int))                                                               \
    X(control, "SSL_ctrl", long, (Ssl*, int, long, void*))                                                 \
    X(setHost, "SSL_set1_host", int, (Ssl*, const char*))                                                  \
    X(parameters, "SSL_get0_param", VerifyParameters*, (Ssl*))                                             \
    X(setAddress, "X509_VERIFY_PARAM_set1_ip_asc", int, (VerifyParameters*, const char*))                  \
    X(connect, "SSL_connect", int, (Ssl*))                                                                 \
    X(read, "SSL_read", int, (Ssl*, void*, int))                                                           \
    X(write, "SSL_write", int, (Ssl*, const void*, int))                                                   \
    X(error, "SSL_get_error", int, (const Ssl*, int))                                                      \
    X(shutdown, "SSL_shutdown", int, (Ssl*))                                                               \
    X(verifyResult, "SSL_get_verify_result", long, (const Ssl*))                                           \
    X(verifyErrorText, "X509_verify_cert_error_string", const char*, (long))                               \
    X(lastError, "ERR_peek_last_error", unsigned long, ())                                                 \
    X(clearErrors, "ERR_clear_error", void, ())                                                            \
    X(errorText, "ERR_error_string_n", void, (unsigned long, char*, std::size_t))                          \
    X(openFile, "BIO_new_file", Bio*, (const char*, const char*))                                          \
    X(freeBio, "BIO_free", int, (Bio*))                                                                    \
    X(readPkcs12, "d2i_PKCS12_bio", Pkcs12*, (Bio*, Pkcs12**))                                             \
    X(parsePkcs12, "PKCS12_parse", int, (Pkcs12*, const char*, PrivateKey**, X509**, void**))              \
    X(freePkcs12, "PKCS12_free", void, (Pkcs12*))                                                          \
    X(freeX509, "X509_free", void, (X509*))                                                                \
    X(freeKey, "EVP_PKEY_free", void, (PrivateKey*))
// clang-format on

struct OpenSsl {
#define VARNO_MEMBER(member, symbol, result, parameters) result(*member) parameters;
    VARNO_OPENSSL_FUNCTIONS(VARNO_MEMBER)
#undef VARNO_MEMBER
};

// Leaves *function untouched when the name is missing. The address is copied as bytes because C++
// does not promise a plain conversion from an object pointer to a function pointer.
template <typename Function>
bool Resolve(void* library, const char* name, Function* function) {
    void* found = ::dlsym(library, name);
    if (found == nullptr) return false;
    std::memcpy(function, &found, sizeof found);
    return true;
}

const OpenSsl* Load() {
    static OpenSsl api;
    void* library = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
#define VARNO_RESOLVE(member, symbol, result, parameters) \
    if (!Resolve(library, symbol, &api.member)) return nullptr;
    VARNO_OPENSSL_FUNCTIONS(VARNO_RESOLVE)
#undef VARNO_RESOLVE
    // Without its exit handler: it would free the library's state before
    // the process's cluster state, whose contexts and sessions are freed
    // when that ends.
    return api.initialize(kInitNoAtExit, nullptr) == 1 ? &api : nullptr;
}

// Loaded once and kept for the life of the process: a session may be in use
// on another thread when the library unloads.
const OpenSsl* Api() {
    static const OpenSsl* const loaded = Load();
    return loaded;
}

// --- Reasons
// The last error of this thread's queue as OpenSSL words it, say "tlsv13
// alert certificate required".
std::string LastErrorText(const OpenSsl& api) {
    // Peeks without removing the error. Continue reads it during a failed handshake, and
    // HandshakeFailure must still find it afterwards. Callers clear the queue before they start,
    // so that an older error is not reported as theirs.
    const unsigned long code = api.lastError();
    if (code == 0) return {};
    char text[256];
    api.errorText(code, text, sizeof text);
    // "error:0A000412:SSL routines::sslv3 alert bad certificate": the words after the last colon.
    const char* words = std::strrchr(text, ':');
    // When nothing follows the last colon, the whole text is better than an empty reason.
    return words != nullptr && words[1] != 0 ? words + 1 : text;
}

bool Mentions(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

// A member that refuses our certificate says so with an alert: in TLS 1.3 on
// the first record after the handshake, in 1.2 during it, and with the same
// alert whether we sent none or one it does not trust.
std::string ClientRefusal(const std::string& error, const char* host, bool presented) {
    const bool refused = Mentions(error, "alert certificate required") || Mentions(error, "alert handshake failure") ||
                         Mentions(error, "alert bad certificate") || Mentions(error, "alert unknown ca") ||
                         Mentions(error, "alert certificate unknown");
    if (refused && !presented) return std::string(host) + " requires a client certificate (VARNO_CLUSTER_CERT)";
    if (refused) return std::string(host) + " refused the client certificate (" + error + ")";
    // What a plain HTTP answer looks like when read as a TLS record: in "HTTP/", "TT" stands where
    // the version belongs and "P/" where the length does, which makes 0x502F, or 20527 bytes, more
    // than a record may hold.
    if (Mentions(error, "wrong version number") || Mentions(error, "packet length too long")) {
        return std::string(host) + " does not speak TLS: use http:// for it, or give it a TLS port";
    }
    return "TLS with " + std::string(host) + " failed" + (error.empty() ? std::string() : " (" + error + ")");
}

// Words the reason for a failed handshake, looking at our own verdict on the member's certificate
// before the error queue. Only when that verdict is good can the failure be the member's refusal
// of us. It must run before the session is freed, since the verdict is kept there.
std::string HandshakeFailure(const OpenSsl& api, Ssl* ssl, const char* host, bool presented) {
    const long verified = api.verifyResult(ssl);
    // Tested ahead of the general case below: a mismatch is also something other than kVerifyOk
    // and would otherwise be reported as a lack of trust.
    if (verified == kHostnameMismatch || verified == kAddressMismatch) {
        return std::string("certificate of ") + host + " does not name " + host;
    }
    const std::string error = LastErrorText(api);
    if (verified != kVerifyOk || Mentions(error, "certificate verify failed")) {
        return std::string("certificate of ") + host + " not trusted (" + api.verifyErrorText(verified) + ")";
    }
    return ClientRefusal(error, host, presented);
}

}  // namespace

// --- The settings
TlsSettings TlsSettingsOfEnvironment() {
    // A variable that is unset comes back empty, and each empty value has a meaning later: the
    // system's trust store, no client certificate, or a key kept in the certificate's own file.
    return {Setting("VARNO_CLUSTER_CA"), Setting("VARNO_CLUSTER_CERT"), Setting("VARNO_CLUSTER_KEY")};
}

// --- The context
class TlsContext {
public:
    // Takes ownership of context and frees it in the destructor, which is why copying is deleted.
    // The api reference stays good because the table is a static of Api.
    TlsContext(const OpenSsl& api, SslContext* context, bool presents)
        : api_(api), context_(context), presents_(presents) {}
    // A session made from the context holds OpenSSL's own reference to it, so sessions still open
    // outlive this call.
    ~TlsContext() { api_.freeContext(context_); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    const OpenSsl& api() const { return api_; }
    SslContext* get() const { return context_; }
    // A client certificate is offered to the members.
    bool presents() const { return presents_; }

private:
    const OpenSsl& api_;
    SslContext* context_;
    bool presents_;
};

namespace {

// Compares without regard to ASCII case, but folds only text: end must be given in lower case.
// "CLIENT.P12" ends with ".p12".
bool EndsWith(const std::string& text, const char* end) {
    const std::size_t length = std::strlen(end);
    // Without this, the subtraction below would wrap round for a text shorter than end.
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[text.size() - length + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != end[i]) return false;
    }
    return true;
}

// The file's name decides, not its contents: a bundle with another ending is read as PEM.
bool IsPkcs12(const std::string& file) { return EndsWith(file, ".p12") || EndsWith(file, ".pfx"); }

// Loads certificate and key from a bundle into context; true only when both were there and both
// were accepted. The reason for a failure stays in OpenSSL's error queue for the caller to read.
bool UsePkcs12(const OpenSsl& api, SslContext* context, const std::string& file) {
    Bio* bio = api.openFile(file.c_str(), "rb");
    if (bio == nullptr) return false;
    Pkcs12* bundle = api.readPkcs12(bio, nullptr);
    api.freeBio(bio);
    if (bundle == nullptr) return false;
    PrivateKey* key = nullptr;
    X509* certificate = nullptr;
    // The file carries no password: an empty one opens it.
    const bool parsed = api.parsePkcs12(bundle, "", &key, &certificate, nullptr) == 1;
    api.freePkcs12(bundle);
    const bool used = parsed && certificate != nullptr && key != nullptr &&
                      api.useCertificate(context, certificate) == 1 && api.usePrivateKey(context, key) == 1;
    // The context takes references of its own, so ours are given up whether or not it accepted
    // them. A failed parse leaves both pointers null.
    if (certificate != nullptr) api.freeX509(certificate);
    if (key != nullptr) api.freeKey(key);
    return used;
}

// True when there is nothing to do or the certificate and its key are in place; false with *reason
// set otherwise. In both formats the certificate goes in before the key, because checkPrivateKey
// compares the key with the certificate already loaded.
bool UseClientCertificate(const OpenSsl& api, SslContext* context, const TlsSettings& settings, std::string* reason) {
    if (settings.certificateFile.empty()) return true;
    if (IsPkcs12(settings.certificateFile)) {
        if (UsePkcs12(api, context, settings.certificateFile) && api.checkPrivateKey(context) == 1) return true;
        *reason = "cannot read the client certificate and key from " + settings.certificateFile + " (" +
                  LastErrorText(api) + ")";
        return false;
    }
    if (api.useCertificateChainFile(context, settings.certificateFile.c_str()) != 1) {
        *reason = "cannot read the client certificate " + settings.certificateFile + " (" + LastErrorText(api) + ")";
        return false;
    }
    // One PEM file may hold both, so the key setting is needed only when the key lies elsewhere.
    const std::string& keyFile = settings.keyFile.empty() ? settings.certificateFile : settings.keyFile;
    if (api.usePrivateKeyFile(context, keyFile.c_str(), kFileTypePem) != 1 || api.checkPrivateKey(context) != 1) {
        *reason = "cannot use the client key " + keyFile + " (" + LastErrorText(api) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Builds the context that sessions are made from: verification, lowest version, trust, then the
// client certificate. Any step that fails returns null with *reason set, so a half-configured
// context does not reach StartTls.
std::shared_ptr<TlsContext> MakeTlsContext(const TlsSettings& settings, std::string* reason) {
    const OpenSsl* api = Api();
    if (api == nullptr) {
        *reason = "https:// members need OpenSSL 3 (libssl.so.3), which cannot be loaded";
        return nullptr;
    }
    api->clearErrors();
    SslContext* made = api->newContext(api->clientMethod());
    if (made == nullptr) {
        *reason = "cannot set up TLS (" + LastErrorText(*api) + ")";
        return nullptr;
    }
    // Ownership passes here, before the steps that can fail, so each early return below frees the
    // OpenSSL context too.
    auto context = std::make_shared<TlsContext>(*api, made, !settings.certificateFile.empty());
    // An OpenSSL client goes on with an unverified certificate unless told otherwise; with this, a
    // chain that does not verify ends the handshake.
    api->setVerify(made, kVerifyPeer, nullptr);
    if (api->contextControl(made, kControlSetMinimumVersion, kTls12, nullptr) != 1) {
        *reason = "cannot ask for TLS 1.2 or later";
        return nullptr;
    }
    // A configured authority file replaces the system's store rather than adding to it: only
    // certificates that lead to that file's authorities are accepted.
    const bool trusted = settings.authorityFile.empty()
                             ? api->setDefaultVerifyPaths(made) == 1
                             : api->loadVerifyLocations(made, settings.authorityFile.c_str(), nullptr) == 1;
    if (!trusted) {
        *reason = settings.authorityFile.empty()
                      ? "cannot load the system's trust store"
                      : "cannot read the CA certificates " + settings.authorityFile + " (" + LastErrorText(*api) + ")";
        return nullptr;
    }
    if (!UseClientCertificate(*api, made, settings, reason)) return nullptr;
    return context;
}

// --- The session
namespace {

// OpenSSL writes to the descriptor with write(), which raises SIGPIPE when
// the member's end is gone (killed under a kept-alive connection), and the
// process's disposition is the program's, not ours to change. So every call
// that may write (the handshake, a record, a read answering the member, the
// close_notify) runs with SIGPIPE blocked for this thread alone, and a
// SIGPIPE it raised is taken off this thread's pending set before the mask
// is put back. One that was pending before is left for the program.
class QuietPipe {
public:
    QuietPipe() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    }
    ~QuietPipe() {
        if (!blocked_) return;
        if (!wasPending_) {
            const timespec none{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t before_;
    bool wasPending_ = false;
    bool blocked_ = false;
};

}  // namespace

// --- The session
struct TlsSession {
    // A reference to Api's static table, which outlives every session.
    const OpenSsl& api;
    Ssl* ssl;
    // A copy made before StartTls sets tls on the caller's socket. Continue needs it only to wait
    // on the descriptor; closing the descriptor is not the session's work.
    Socket socket;
    std::string host;
    bool presented;  // a client certificate
    // Set by Continue on a TLS error and read through TlsFailure; empty until then.
    std::string failure;
};

namespace {

// One step of OpenSSL on the non-blocking descriptor: Done when it went
// through, else waits for what it wants and says to try again (Done as
// well), or why it cannot go on.
enum class Step { Again, Done, TimedOut, Closed, Failed };

// Judges the result of the connect, read or write just made on this session. It must follow that
// call directly and on the same thread, because SSL_get_error also looks at the thread's error
// queue; a stale entry there would pass for a failure of this call, hence the clearErrors in the
// callers.
Step Continue(TlsSession& session, int result, Deadline deadline) {
    if (result > 0) return Step::Done;
    switch (session.api.error(session.ssl, result)) {
        case kErrorWantRead:
        case kErrorWantWrite: {
            // The direction comes from OpenSSL, not from the call: a read may first have to write,
            // and a write to read, while the handshake or a key change is under way. Waiting for
            // the wrong one could last until the deadline.
            const bool writable = session.api.error(session.ssl, result) == kErrorWantWrite;
            const IoResult ready = AwaitSocket(session.socket, writable, deadline);
            if (ready == IoResult::Done) return Step::Again;
            return ready == IoResult::TimedOut ? Step::TimedOut : Step::Failed;
        }
        // The peer said goodbye with close_notify: an orderly end.
        case kErrorZeroReturn:
            return Step::Closed;
        case kErrorSsl:
            // Worded here because a TLS 1.3 member may refuse our certificate only after the
            // handshake, when the error first shows in a send or a receive.
            session.failure = ClientRefusal(LastErrorText(session.api), session.host.c_str(), session.presented);
            return Step::Failed;
        default:
            // The peer went away without close_notify, or the descriptor failed.
            return Step::Closed;
    }
}

// Again has no counterpart and would fall to Failed; TlsSend and TlsReceive loop on it before they
// come here.
IoResult ResultOf(Step step) {
    switch (step) {
        case Step::Done:
            return IoResult::Done;
        case Step::TimedOut:
            return IoResult::TimedOut;
        case Step::Closed:
            return IoResult::Closed;
        default:
            return IoResult::Failed;
    }
}

}  // namespace

bool StartTls(Socket* socket, TlsContext& context, const char* host, Deadline deadline, std::string* reason) noexcept {
    const OpenSsl& api = context.api();
    api.clearErrors();
    Ssl* ssl = api.newSession(context.get());
    if (ssl == nullptr) {
        *reason = "cannot set up TLS (" + LastErrorText(api) + ")";
        return false;
    }
    auto* session = new TlsSession{api, ssl, *socket, host, context.presents(), {}};
    const bool address = IsAddress(host);
    const bool named =
        address ? api.setAddress(api.parameters(ssl), host) == 1
                : api.setHost(ssl, host) == 1 &&
                      api.control(ssl, kControlSetServerName, kServerNameIsHostName, const_cast<char*>(host)) == 1;
    if (!named || api.setFd(ssl, static_cast<int>(socket->value)) != 1) {
        *reason = std::string("cannot check certificates for ") + host;
        api.freeSession(ssl);
        delete session;
        return false;
    }
    Step step;
    for (;;) {
        int result;
        {
            const QuietPipe quiet;
            result = api.connect(ssl);
        }
        if ((step = Continue(*session, result, deadline)) != Step::Again) break;
    }
    if (step != Step::Done) {
        *reason = step == Step::TimedOut ? std::string("TLS handshake with ") + host + " timed out"
                  : step == Step::Closed ? std::string(host) + " closed the connection during the TLS handshake"
                                         : HandshakeFailure(api, ssl, host, context.presents());
        api.freeSession(ssl);
        delete session;
        return false;
    }
    socket->tls = session;
    return true;
}

IoResult TlsSend(TlsSession* session, const char* data, std::size_t size, Deadline deadline) noexcept {
    session->api.clearErrors();
    while (size > 0) {
        const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        int written;
        {
            const QuietPipe quiet;
            written = session->api.write(session->ssl, data, chunk);
        }
        const Step step = Continue(*session, written, deadline);
        if (step == Step::Again) continue;
        if (step != Step::Done) return ResultOf(step);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return IoResult::Done;
}

IoResult TlsReceive(TlsSession* session, char* buffer, std::size_t capacity, std::size_t* received,
                    Deadline deadline) noexcept {
    session->api.clearErrors();
    const int chunk = capacity > 65536 ? 65536 : static_cast<int>(capacity);
    for (;;) {
        int got;
        {
            const QuietPipe quiet;
            got = session->api.read(session->ssl, buffer, chunk);
        }
        const Step step = Continue(*session, got, deadline);
        if (step == Step::Again) continue;
        if (step == Step::Done) *received = static_cast<std::size_t>(got);
        return ResultOf(step);
    }
}

void EndTls(TlsSession* session) noexcept {
    if (session == nullptr) return;
    // Without waiting: the member closes its side either way.
    {
        const QuietPipe quiet;
        session->api.shutdown(session->ssl);
    }
    session->api.clearErrors();
    session->api.freeSession(session->ssl);
    delete session;
}

// Empty for a time-out or a closed connection too, as only a TLS error gives a text. It must be
// asked before EndTls, which deletes the session.
std::string TlsFailure(const TlsSession* session) { return session == nullptr ? std::string() : session->failure; }

}  // namespace varno::cluster
