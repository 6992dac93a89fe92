// TLS in VARNO.dll. This build of the library does not carry a TLS
// implementation yet: a https:// member is refused with a reason, and never
// spoken to in plain. The settings are read as natively, so the reason can
// name them.
// Divisions: the settings; the context; the session.
#include <windows.h>

#include "cluster/tls.h"

namespace varno::cluster {

// --- The settings
TlsSettings TlsSettingsOfEnvironment() {
    return {Setting("VARNO_CLUSTER_CA"), Setting("VARNO_CLUSTER_CERT"), Setting("VARNO_CLUSTER_KEY")};
}

bool IsAddress(const char* host) noexcept {
    // Dotted digits or anything with a colon: enough for choosing how a host
    // is checked, which no caller here does yet.
    bool digitsAndDots = host[0] != 0;
    for (const char* c = host; *c != 0; ++c) {
        if (*c == ':') return true;
        if ((*c < '0' || *c > '9') && *c != '.') digitsAndDots = false;
    }
    return digitsAndDots;
}

// --- The context
class TlsContext {};

std::shared_ptr<TlsContext> MakeTlsContext(const TlsSettings&, std::string* reason) {
    *reason = "https:// members are not supported by this build of VARNO.dll";
    return nullptr;
}

// --- The session: never started, as no context is ever made.
bool StartTls(Socket*, TlsContext&, const char* host, Deadline, std::string* reason) noexcept {
    *reason = std::string("cannot speak TLS with ") + host;
    return false;
}

IoResult TlsSend(TlsSession*, const char*, std::size_t, Deadline) noexcept { return IoResult::Failed; }

IoResult TlsReceive(TlsSession*, char*, std::size_t, std::size_t*, Deadline) noexcept { return IoResult::Failed; }

void EndTls(TlsSession*) noexcept {}

std::string TlsFailure(const TlsSession*) { return {}; }

}  // namespace varno::cluster
