// TLS under the sockets of socket.h: a context made once per client from the
// settings (CA, client certificate), and a session per connection that
// SendAll, Receive and Close go through. posix/tls_openssl.cpp and
// win32/tls_schannel.cpp implement it, each loading its library only when a
// https:// member is configured, so local mode never maps it.
// Divisions: the settings; the context; the session; what the socket files
// give the TLS files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cluster/socket.h"
#include "cluster/tls_text.h"

namespace varno::cluster {

// --- The settings
struct TlsSettings {
    std::string authorityFile;    // VARNO_CLUSTER_CA: PEM; empty for the system's trust store
    std::string certificateFile;  // VARNO_CLUSTER_CERT: PEM, or PKCS#12 (.p12/.pfx) holding the key too
    std::string keyFile;          // VARNO_CLUSTER_KEY: PEM, unencrypted
};

TlsSettings TlsSettingsOfEnvironment();

// --- The context: the trust anchors and the client's certificate, loaded
// once and shared by every connection of a client.
class TlsContext;

// Null when the library or a file cannot be loaded; *reason says which.
std::shared_ptr<TlsContext> MakeTlsContext(const TlsSettings& settings, std::string* reason);

// --- The session
// Runs the handshake on a connected socket, verifying the member's chain and
// that its certificate names host; on success socket->tls carries the
// session. On failure the socket is left as it was (the caller closes it)
// and *reason says why.
bool StartTls(Socket* socket, TlsContext& context, const char* host, Deadline deadline, std::string* reason) noexcept;

IoResult TlsSend(TlsSession* session, const char* data, std::size_t size, Deadline deadline) noexcept;
IoResult TlsReceive(TlsSession* session, char* buffer, std::size_t capacity, std::size_t* received,
                    Deadline deadline) noexcept;
// Sends close_notify when it can without waiting, and frees the session.
void EndTls(TlsSession* session) noexcept;
// Why the session's last operation failed (an alert from the member, a
// record that does not decrypt); empty when nothing failed.
std::string TlsFailure(const TlsSession* session);

// --- What the socket files give the TLS files and socket.cpp: the plain
// operations on the descriptor, and a wait for it. socket.cpp chooses
// between these and the session's.
IoResult PlainSend(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept;
IoResult PlainReceive(Socket socket, char* buffer, std::size_t capacity, std::size_t* received,
                      Deadline deadline) noexcept;
IoResult AwaitSocket(Socket socket, bool writable, Deadline deadline) noexcept;
void PlainClose(Socket socket) noexcept;

}  // namespace varno::cluster
