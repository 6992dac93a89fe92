// What every platform's sockets do alike: a connection to a https:// member
// goes through its TLS session, any other straight to the descriptor.
#include "cluster/socket.h"

#include "cluster/tls.h"

namespace varno::cluster {

IoResult SendAll(Socket socket, const char* data, std::size_t size, Deadline deadline) noexcept {
    if (socket.tls != nullptr) return TlsSend(socket.tls, data, size, deadline);
    return PlainSend(socket, data, size, deadline);
}

IoResult Receive(Socket socket, char* buffer, std::size_t capacity, std::size_t* received, Deadline deadline) noexcept {
    if (socket.tls != nullptr) return TlsReceive(socket.tls, buffer, capacity, received, deadline);
    return PlainReceive(socket, buffer, capacity, received, deadline);
}

void Close(Socket socket) noexcept {
    if (socket.tls != nullptr) EndTls(socket.tls);
    PlainClose(socket);
}

}  // namespace varno::cluster
