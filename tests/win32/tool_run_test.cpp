// varno.exe run as Windows starts what it runs: what reaches a batch file,
// and which of the tool's handles the command gets.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "varno/exit_codes.h"

namespace {

namespace fs = std::filesystem;

std::wstring BesideSuite(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// A folder of the test's own, the tool's current folder while it runs.
class ToolRun : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        folder_ = fs::path(temp) / (L"varno-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                    std::to_wstring(GetTickCount()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void WriteFile(const std::wstring& name, const std::string& content) {
        std::ofstream(folder_ / name, std::ios::binary) << content;
    }
    std::string ReadFile(const std::wstring& name) {
        std::ifstream in(folder_ / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::wstring& name) { return fs::exists(folder_ / name); }

    // The tool's exit status for a command line after "varno.exe", run in
    // the folder; inherit: the tool gets this process's inheritable handles.
    // output: the tool's standard output and error, an inheritable handle.
    // job: the tool runs in it, as under a scheduled task.
    DWORD RunTool(const std::wstring& arguments, bool inherit = false, HANDLE output = nullptr,
                  HANDLE job = nullptr) {
        const std::wstring tool = BesideSuite(L"varno.exe");
        std::wstring line = L"\"" + tool + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (output != nullptr) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = output;
            startup.hStdError = output;
            inherit = true;
        }
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                            job != nullptr ? CREATE_SUSPENDED : 0, nullptr, folder_.c_str(), &startup, &process)) {
            ADD_FAILURE() << "cannot start the tool: " << GetLastError();
            return ~DWORD(0);
        }
        if (job != nullptr) {
            EXPECT_TRUE(AssignProcessToJobObject(job, process.hProcess)) << GetLastError();
            ResumeThread(process.hThread);
        }
        CloseHandle(process.hThread);
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            ADD_FAILURE() << "the tool did not end";
        }
        DWORD status = ~DWORD(0);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        return status;
    }

    // A lock name of this test's own.
    static std::wstring LockName(const wchar_t* what) {
        return std::wstring(L"tool-run-") + what + L"-" + std::to_wstring(GetCurrentProcessId());
    }

    // The tool's status and what it wrote, run in job.
    std::pair<DWORD, std::string> RunToolCapturing(const std::wstring& arguments, HANDLE job = nullptr) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return {~DWORD(0), ""};
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        const DWORD status = RunTool(arguments, true, writeEnd, job);
        CloseHandle(writeEnd);
        std::string output;
        char buffer[256];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
        CloseHandle(readEnd);
        return {status, output};
    }

    fs::path folder_;
};

// Writes its arguments, as cmd.exe gives them to it, beside itself.
constexpr char kEchoArguments[] = "@echo off\r\n>\"%~dp0args.txt\" echo %*\r\n";

// Each word reaches the batch file as one quoted argument, literally: none of
// cmd.exe's operators in it runs anything.
TEST_F(ToolRun, BatchFileArgumentsArriveLiterallyAndRunNothing) {
    WriteFile(L"echo-args.bat", kEchoArguments);
    const struct {
        const wchar_t* word;
        const char* arrives;
    } cases[] = {
        {L"x&ver>and", "\"x&ver>and\""},     {L"x|ver>pipe", "\"x|ver>pipe\""}, {L"<nothere", "\"<nothere\""},
        {L">made", "\">made\""},             {L"x^&ver>caret", "\"x^&ver>caret\""},
        {L"(x)&ver>paren", "\"(x)&ver>paren\""}, {L"a b", "\"a b\""},      {L"a,b;c=d", "\"a,b;c=d\""},
        {L"plain-word_1.2", "plain-word_1.2"}, {L"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.arrives);
        fs::remove(folder_ / L"args.txt");
        const std::wstring word = c.word;
        EXPECT_EQ(RunTool(L"run " + LockName(L"literal") + L" -- echo-args.bat \"" + word + L"\""), 0u);
        EXPECT_EQ(ReadFile(L"args.txt"), std::string(c.arrives) + "\r\n");
    }
    for (const wchar_t* made : {L"and", L"pipe", L"made", L"caret", L"paren", L"nothere"}) {
        EXPECT_FALSE(Exists(made)) << "cmd.exe ran a redirection from an argument: " << fs::path(made).string();
    }
}

// % expands and a quote ends the quoting even inside quotes: such a word is
// refused, and the batch file not run, whatever its name looks like.
TEST_F(ToolRun, BatchFileArgumentsCmdWouldReadAreRefused) {
    WriteFile(L"echo-args.bat", kEchoArguments);
    WriteFile(L"upper.CMD", kEchoArguments);
    const struct {
        const wchar_t* program;
        const wchar_t* word;  // as written on the tool's command line
    } cases[] = {
        {L"echo-args.bat", L"\"a%PATH%b\""},    {L"echo-args.bat", L"\"100%\""},
        {L"echo-args.bat", L"\"a\\\"&ver>q\""}, {L"upper.CMD", L"\"%OS%\""},
        {L"echo-args.bat.", L"\"%OS%\""},       {L"echo-args.bat .", L"\"%OS%\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << fs::path(c.program).string() << " " << fs::path(c.word).string());
        fs::remove(folder_ / L"args.txt");
        EXPECT_EQ(RunTool(L"run " + LockName(L"refused") + L" -- \"" + c.program + L"\" " + c.word),
                  static_cast<DWORD>(varno::tool::kExitCannotRun));
        EXPECT_FALSE(Exists(L"args.txt"));
        EXPECT_FALSE(Exists(L"q"));
    }
}

// The batch file's own status comes back, and one that is nowhere is not
// found, as for any other program.
TEST_F(ToolRun, BatchFileStatusAndAbsence) {
    WriteFile(L"seven.cmd", "@exit /b 7\r\n");
    EXPECT_EQ(RunTool(L"run " + LockName(L"status") + L" -- seven.cmd x"), 7u);
    EXPECT_EQ(RunTool(L"run " + LockName(L"status") + L" -- nowhere-at-all.bat x"),
              static_cast<DWORD>(varno::tool::kExitNotFound));
}

// The tool's own inheritable handles (here one it inherited itself) do not
// reach the command: only its standard handles do.
TEST_F(ToolRun, TheCommandInheritsOnlyTheStandardHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::wstring probe = BesideSuite(L"varno-test-handle-probe.exe");
    const std::wstring value = std::to_wstring(reinterpret_cast<ULONG_PTR>(event));
    // The probe's status: 0 had it the handle, 3 not.
    EXPECT_EQ(RunTool(L"run " + LockName(L"handles") + L" -- \"" + probe + L"\" " + value, true), 3u);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);

    // What it writes to its standard output still arrives.
    WriteFile(L"hello.cmd", "@echo hello from the command\r\n");
    SECURITY_ATTRIBUTES pipeAttributes{sizeof pipeAttributes, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &pipeAttributes, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    EXPECT_EQ(RunTool(L"run " + LockName(L"handles") + L" -- hello.cmd", true, writeEnd), 0u);
    CloseHandle(writeEnd);
    std::string output;
    char buffer[256];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
    CloseHandle(readEnd);
    EXPECT_NE(output.find("hello from the command"), std::string::npos) << output;
}

// A tool in a job that Windows 7 will not nest (as a scheduled task's):
// the command breaks away into the tool's own job where the outer one lets
// it, and otherwise runs without one, which the tool says; never refused.
TEST_F(ToolRun, ACommandRunsWhenTheToolIsInAJobAlready) {
    WriteFile(L"ok.cmd", "@exit /b 0\r\n");
    const struct {
        const char* what;
        DWORD limits;
        bool warned;
    } cases[] = {{"breakaway allowed", JOB_OBJECT_LIMIT_BREAKAWAY_OK, false}, {"breakaway refused", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HANDLE outer = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(outer, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = c.limits;
        ASSERT_TRUE(SetInformationJobObject(outer, JobObjectExtendedLimitInformation, &limits, sizeof limits));
        const auto [status, output] = RunToolCapturing(L"run " + LockName(L"job") + L" -- ok.cmd", outer);
        EXPECT_EQ(status, 0u) << output;
        // Where jobs nest (Windows 8 and later, and Wine) neither case is
        // refused and there is nothing to say.
        if (output.find("runs outside a job") != std::string::npos) {
            EXPECT_TRUE(c.warned) << output;
        }
        CloseHandle(outer);
    }
}

}  // namespace
