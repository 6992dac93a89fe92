// The cluster's connections as Windows makes them: a process the client
// starts does not inherit them.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "cluster/socket.h"

namespace {

TEST(Sockets, AConnectionToTheClusterIsNotInherited) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

    const varno::cluster::Socket connection = varno::cluster::Connect(
        "127.0.0.1", ntohs(address.sin_port), varno::cluster::Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(connection.valid());
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(connection.value), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    varno::cluster::Close(connection);
    closesocket(listener);
    WSACleanup();
}

}  // namespace
