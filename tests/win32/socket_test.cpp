// The cluster's connections as Windows makes them: a process the client
// starts does not inherit them.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "cluster/socket.h"

namespace {

// Winsock reached at run time, as the library does, so that the suite's
// other tests see a process that has not loaded it.
template <typename Function>
Function Find(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(Sockets, AConnectionToTheClusterIsNotInherited) {
    const HMODULE ws2 = LoadLibraryW(L"ws2_32.dll");
    ASSERT_NE(ws2, nullptr);
    const auto startup = Find<decltype(&WSAStartup)>(ws2, "WSAStartup");
    const auto open = Find<decltype(&socket)>(ws2, "socket");
    const auto bindTo = Find<decltype(&bind)>(ws2, "bind");
    const auto listenOn = Find<decltype(&listen)>(ws2, "listen");
    const auto nameOf = Find<decltype(&getsockname)>(ws2, "getsockname");
    const auto close = Find<decltype(&closesocket)>(ws2, "closesocket");
    ASSERT_TRUE(startup && open && bindTo && listenOn && nameOf && close);
    WSADATA data;
    ASSERT_EQ(startup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = 0x0100007f;  // 127.0.0.1, in network order
    int size = sizeof address;
    ASSERT_EQ(bindTo(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listenOn(listener, 1), 0);
    ASSERT_EQ(nameOf(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto port = static_cast<std::uint16_t>(((address.sin_port & 0xff) << 8) | (address.sin_port >> 8));

    const varno::cluster::Socket connection =
        varno::cluster::Connect("127.0.0.1", port, varno::cluster::Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(connection.valid());
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(connection.value), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    varno::cluster::Close(connection);
    close(listener);
}

}  // namespace
