#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "system.h"

namespace varno::tool {
namespace {

std::atomic<bool> interrupted{false};

// Ctrl-C and Ctrl-Break reach the command too, as it shares the console:
// the tool outlives them, to give the lock up once the command has ended.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupted = true;
    return TRUE;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

void Write(std::FILE* stream, std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

bool IsTerminal(std::FILE* stream) {
    DWORD mode = 0;
    const DWORD which = stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != FALSE;
}

Text DefaultOwner() {
    wchar_t user[257] = {};
    DWORD userLength = 257;
    if (!::GetUserNameW(user, &userLength)) user[0] = 0;
    wchar_t host[256] = {};
    DWORD hostLength = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, host, &hostLength)) host[0] = 0;
    // Long names are cut so that the process id always fits in 255 units.
    return std::wstring(user).substr(0, 100) + L"@" + std::wstring(host).substr(0, 100) + L" (pid " +
           std::to_wstring(::GetCurrentProcessId()) + L")";
}

void CatchInterrupts() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

int InterruptStatus() { return interrupted ? static_cast<int>(STATUS_CONTROL_C_EXIT) : 0; }

int RunCommand(const std::vector<Text>& words) {
    std::wstring line;
    for (const Text& word : words) {
        if (!line.empty()) line += L' ';
        AppendQuoted(line, word);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        const DWORD error = ::GetLastError();
        Write(stderr, "varno run: cannot run " + ToUtf8(words[0]) + " (error " + std::to_string(error) + ")\n");
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 70;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

}  // namespace varno::tool

int wmain(int argc, wchar_t** argv) {
    std::vector<varno::tool::Text> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    return varno::tool::Main(arguments);
}
