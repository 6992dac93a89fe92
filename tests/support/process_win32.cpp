/*
 * Runs a helper program as a child process whose standard input and output are two anonymous
 * pipes, so that a test can write it commands and read its answers. The constructor makes the
 * pipes and starts the child; Send and ReadSome then use one pipe each, and the destructor closes
 * the command pipe before it waits for the child to end.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "support/process.h"

namespace varno::test {

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

struct Peer::Impl {
    PROCESS_INFORMATION process{};
    HANDLE toPeer = nullptr;
    HANDLE fromPeer = nullptr;
};

namespace {

std::wstring PeerPath() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"varno-peer.exe";
}

}  // namespace

Peer::Peer() : impl_(new Impl) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE peerIn = nullptr, peerOut = nullptr;
    if (!CreatePipe(&peerIn, &impl_->toPeer, &inherit, 0) || !CreatePipe(&impl_->fromPeer, &peerOut, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // The child inherits every inheritable handle, so this side's ends are taken out. Holding a
    // copy of toPeer itself, the child would never read end of file once the destructor closes the
    // one here.
    SetHandleInformation(impl_->toPeer, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(impl_->fromPeer, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = peerIn;
    startup.hStdOutput = peerOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring path = PeerPath();
    std::wstring commandLine = L"\"" + path + L"\"";
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &impl_->process)) {
        throw std::runtime_error("CreateProcess failed for the peer");
    }
    // While a copy of peerOut stayed open here, ReadFile would wait on after the child's end
    // instead of failing.
    CloseHandle(peerIn);
    CloseHandle(peerOut);
}

Peer::~Peer() {
    CloseHandle(impl_->toPeer);
    if (WaitForSingleObject(impl_->process.hProcess, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(impl_->process.hProcess, 1);
        WaitForSingleObject(impl_->process.hProcess, INFINITE);
    }
    CloseHandle(impl_->fromPeer);
    CloseHandle(impl_->process.hProcess);
    CloseHandle(impl_->process.hThread);
    delete impl_;
}

void Peer::Send(const std::string& command) {
    const std::string line = command + "\n";
    DWORD written = 0;
    if (!WriteFile(impl_->toPeer, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        throw std::runtime_error("the peer is gone");
    }
}

std::size_t Peer::ReadSome(char* buffer, std::size_t size) {
    DWORD got = 0;
    if (!ReadFile(impl_->fromPeer, buffer, static_cast<DWORD>(size), &got, nullptr) || got == 0) {
        throw std::runtime_error("the peer ended without answering");
    }
    return got;
}

void Peer::Kill() {
    // Termination is asynchronous; the wait makes sure the process has ended on return. The
    // handles stay open for the destructor.
    TerminateProcess(impl_->process.hProcess, 9);
    WaitForSingleObject(impl_->process.hProcess, INFINITE);
}

}  // namespace varno::test
