#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/limits.h"
#include "exit_codes.h"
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

// A batch file's command line is read by cmd.exe, whose syntax is not the
// C runtime's: & | < > ( ) ^ outside quotes and %NAME% anywhere would run or
// expand. Windows starts cmd.exe for a name ending in .bat or .cmd, also
// with dots or spaces after it, which the file system drops.
bool IsBatchFile(const std::wstring& program) {
    std::wstring name = program;
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    if (name.size() < 4) return false;
    std::wstring extension = name.substr(name.size() - 4);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    return extension == L".bat" || extension == L".cmd";
}

// What cmd.exe cannot be told to take literally: % expands even inside
// quotes, a quote ends the quoting that makes the rest literal, and a line
// break ends the command.
bool CmdCannotPass(const std::wstring& word) {
    return word.find_first_of(L"%\"\r\n") != std::wstring::npos || word.find(L'\0') != std::wstring::npos;
}

// Inside quotes cmd.exe takes every character but % and the quote itself
// literally, and a batch file's %1 splits at none of them; a word of only
// these characters means the same to it bare.
void AppendForCmd(std::wstring& line, const std::wstring& word) {
    const bool bare = !word.empty() && word.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              L"0123456789_-.:\\/+@~") == std::wstring::npos;
    if (bare) {
        line += word;
    } else {
        line += L'"';
        line += word;
        line += L'"';
    }
}

std::wstring ModuleFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring SystemFolder(UINT(WINAPI* get)(LPWSTR, UINT)) {
    wchar_t folder[MAX_PATH];
    const UINT length = get(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring FullPath(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    return full;
}

// The batch file that CreateProcess would have found for program, in its
// order: the tool's folder, the current one, the system folders, then PATH.
// Empty when there is none.
std::wstring FindBatchFile(const std::wstring& program) {
    if (program.find_first_of(L"\\/:") != std::wstring::npos) return IsFile(program) ? FullPath(program) : L"";
    std::vector<std::wstring> folders = {ModuleFolder(), L".", SystemFolder(::GetSystemDirectoryW)};
    const std::wstring windows = SystemFolder(::GetWindowsDirectoryW);
    if (!windows.empty()) {
        folders.push_back(windows + L"\\System");
        folders.push_back(windows);
    }
    if (const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); size > 0) {
        std::wstring path(size, L'\0');
        path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            std::wstring folder = path.substr(start, end - start);
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
            if (!folder.empty()) folders.push_back(folder);
            start = end + 1;
        }
    }
    for (const std::wstring& folder : folders) {
        if (folder.empty()) continue;
        const std::wstring candidate = folder + L"\\" + program;
        if (IsFile(candidate)) return FullPath(candidate);
    }
    return {};
}

HANDLE StandardHandle(std::FILE* stream) {
    return ::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

// A console shows UTF-16 as it is; bytes it would read in its own code page.
void Write(std::FILE* stream, std::string_view utf8) {
    if (IsTerminal(stream)) {
        std::fflush(stream);
        const Text text = FromUtf8(utf8);
        DWORD written = 0;
        if (::WriteConsoleW(StandardHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
            return;
        }
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

bool IsTerminal(std::FILE* stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(StandardHandle(stream), &mode) != FALSE;
}

std::size_t TerminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(StandardHandle(stream), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

Text DefaultOwner() {
    wchar_t user[257] = {};
    DWORD userLength = 257;
    if (!::GetUserNameW(user, &userLength)) user[0] = 0;
    wchar_t host[256] = {};
    DWORD hostLength = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, host, &hostLength)) host[0] = 0;
    // Long names are cut so that the process id always fits.
    constexpr std::size_t kPartUnits = 100;
    static_assert(2 * kPartUnits + sizeof "@ (pid 4294967295)" <= kMaxHolderNameUnits);
    return std::wstring(user).substr(0, kPartUnits) + L"@" + std::wstring(host).substr(0, kPartUnits) + L" (pid " +
           std::to_wstring(::GetCurrentProcessId()) + L")";
}

// Set when the lock is lost; made with the interrupt handler, before any
// lock is taken.
HANDLE lockLost = nullptr;

void CatchInterrupts() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    lockLost = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void LockLost() {
    if (lockLost != nullptr) ::SetEvent(lockLost);
}

int InterruptStatus() { return interrupted ? static_cast<int>(STATUS_CONTROL_C_EXIT) : 0; }

namespace {

// A job that ends every process in it once its last handle closes, which
// the tool alone has: the command, and what it starts, cannot outlive the
// tool that holds their lock, however the tool ends.
HANDLE CreateBindingJob() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Once the command has ended of itself, what it left running goes on, as
// it would have without the job.
void ReleaseJob(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::CloseHandle(job);
}

// The tool's standard handles as the command gets them, and nothing else
// of the tool's: its connections to the cluster, and whatever handles it
// inherited itself, stay with it. A handle the list names must be
// inheritable, so one that is not is given as an inheritable copy.
class StandardHandles {
public:
    StandardHandles() {
        const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (int i = 0; i < 3; ++i) {
            HANDLE handle = ::GetStdHandle(which[i]);
            if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
            standard_[i] = handle;
            // Windows 7's console handles are no kernel handles: they reach
            // a console command without being inherited, and cannot be listed.
            DWORD flags = 0;
            if (!::GetHandleInformation(handle, &flags)) continue;
            if ((flags & HANDLE_FLAG_INHERIT) == 0) {
                HANDLE copy = nullptr;
                if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                                       DUPLICATE_SAME_ACCESS)) {
                    continue;
                }
                copies_.push_back(copy);
                handle = copy;
                standard_[i] = copy;
            }
            bool listed = false;
            for (HANDLE known : list_) listed = listed || known == handle;
            if (!listed) list_.push_back(handle);
        }
    }
    ~StandardHandles() {
        for (HANDLE copy : copies_) ::CloseHandle(copy);
        if (attributes_ != nullptr) ::DeleteProcThreadAttributeList(attributes_);
    }
    StandardHandles(const StandardHandles&) = delete;
    StandardHandles& operator=(const StandardHandles&) = delete;

    // Fills startup in; false when the system has no handle list.
    // With no handle to list, the command inherits none and a console one
    // finds the console's as always.
    bool Describe(STARTUPINFOEXW& startup) {
        if (list_.empty()) return true;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard_[0];
        startup.StartupInfo.hStdOutput = standard_[1];
        startup.StartupInfo.hStdError = standard_[2];
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        attributes_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(attributes_, 1, 0, &size)) {
            attributes_ = nullptr;
            return false;
        }
        if (!::UpdateProcThreadAttribute(attributes_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_.data(),
                                         list_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return false;
        }
        startup.lpAttributeList = attributes_;
        return true;
    }
    bool any() const { return !list_.empty(); }

private:
    HANDLE standard_[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> list_;
    std::vector<HANDLE> copies_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
};

int CannotRun(const Text& program, DWORD error) {
    Write(stderr, "varno run: cannot run " + Shown(program) + " (error " + std::to_string(error) + ")\n");
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kExitNotFound : kExitCannotRun;
}

}  // namespace

int RunCommand(const std::vector<Text>& words) {
    std::wstring line;
    std::wstring application;  // empty: the first word of line, looked up by CreateProcess
    if (IsBatchFile(words[0])) {
        // cmd.exe itself, told to run the file, with the words quoted for its
        // rules; a word it would read as syntax is refused rather than run.
        const std::wstring batch = FindBatchFile(words[0]);
        if (batch.empty()) return CannotRun(words[0], ERROR_FILE_NOT_FOUND);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (CmdCannotPass(i == 0 ? batch : words[i])) {
                Write(stderr, "varno run: cannot pass " + Shown(words[i]) + " to the batch file " + Shown(words[0]) +
                                  ": cmd.exe would read its % \" or line break as syntax\n");
                return kExitCannotRun;
            }
        }
        const std::wstring system = SystemFolder(::GetSystemDirectoryW);
        if (system.empty()) return CannotRun(words[0], ::GetLastError());
        application = system + L"\\cmd.exe";
        // /d: no AutoRun commands; /v:off: ! is literal; /s /c: the outer
        // quotes are removed and the rest is one command, run as it stands.
        line = L"\"" + application + L"\" /d /e:on /v:off /s /c \"\"" + batch + L"\"";
        for (std::size_t i = 1; i < words.size(); ++i) {
            line += L' ';
            AppendForCmd(line, words[i]);
        }
        line += L'"';
    } else {
        for (const Text& word : words) {
            if (!line.empty()) line += L' ';
            AppendQuoted(line, word);
        }
    }
    StandardHandles handles;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    const bool listed = handles.Describe(startup);
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that nothing it starts escapes.
    const auto create = [&](DWORD flags) {
        BOOL created = FALSE;
        if (listed) {
            const DWORD extended = startup.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0;
            created = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                                       nullptr, handles.any() ? TRUE : FALSE, CREATE_SUSPENDED | extended | flags,
                                       nullptr, nullptr, &startup.StartupInfo, &process);
        }
        if (!created && (!listed || ::GetLastError() == ERROR_INVALID_PARAMETER)) {
            // No handle list here (before Windows Vista, or console handles
            // of Windows 7 that are no kernel handles): every inheritable
            // handle goes, as it did.
            STARTUPINFOW plain{};
            plain.cb = sizeof plain;
            created = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                                       nullptr, TRUE, CREATE_SUSPENDED | flags, nullptr, nullptr, &plain, &process);
        }
        return created != FALSE;
    };
    const auto discard = [&] {
        ::TerminateProcess(process.hProcess, kExitCannotRun);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        process = {};
    };
    if (!create(0)) return CannotRun(words[0], ::GetLastError());
    HANDLE job = CreateBindingJob();
    DWORD jobError = job == nullptr ? ::GetLastError() : ERROR_SUCCESS;
    if (job != nullptr && !::AssignProcessToJobObject(job, process.hProcess)) {
        // Before Windows 8 a process in a job (a scheduled task's, RunAs's)
        // cannot be put in a second one. The command, not yet run, is made
        // again outside the tool's job where that job lets it break away.
        jobError = ::GetLastError();
        discard();
        if (create(CREATE_BREAKAWAY_FROM_JOB) && ::AssignProcessToJobObject(job, process.hProcess)) {
            jobError = ERROR_SUCCESS;
        } else {
            if (process.hProcess != nullptr) discard();
            if (!create(0)) {
                const DWORD error = ::GetLastError();
                ::CloseHandle(job);
                return CannotRun(words[0], error);
            }
        }
    }
    if (jobError != ERROR_SUCCESS) {
        // Run all the same, saying what is lost: the command alone is ended
        // should the lock go, and nothing at all should the tool be killed.
        if (job != nullptr) ::CloseHandle(job);
        job = nullptr;
        Write(stderr, "varno run: " + Shown(words[0]) + " runs outside a job of its own (error " +
                          std::to_string(jobError) +
                          "): should the tool be killed, it and what it starts go on running\n");
    }
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    const HANDLE ends[] = {process.hProcess, lockLost};
    if (::WaitForMultipleObjects(lockLost != nullptr ? 2 : 1, ends, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // The lock is gone: the command and all it started go at once.
        if (job != nullptr) {
            ::TerminateJobObject(job, kExitLockLost);
        } else {
            ::TerminateProcess(process.hProcess, kExitLockLost);
        }
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = kExitInternal;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    if (job != nullptr) ReleaseJob(job);
    return static_cast<int>(status);
}

// Both the C runtime's copy, which the library reads, and the process's own,
// which a command started by the tool inherits.
void SetEnvironment(const char* name, const std::string& value) {
    ::_putenv((std::string(name) + "=" + value).c_str());
    ::SetEnvironmentVariableA(name, value.c_str());
}

}  // namespace varno::tool

int wmain(int argc, wchar_t** argv) {
    std::vector<varno::tool::Text> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    return varno::tool::Main(arguments);
}
