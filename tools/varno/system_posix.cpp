#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/limits.h"
#include "exit_codes.h"
#include "platform/posix/named_mutex.h"
#include "refusal.h"
#include "system.h"

namespace varno::tool {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Sent by the tool to its own main thread when its lock is lost.
constexpr int kLockLost = SIGUSR1;
// A command told to end because its lock is gone gets this long to do so.
constexpr auto kLostGrace = std::chrono::seconds(1);

// The interrupts the tool was started with ignored (nohup's SIGHUP, the
// SIGINT and SIGQUIT of a script's background job): they stay ignored, in
// the tool and in its command, and are never passed on. Read at the first
// use, before the tool changes anything.
sigset_t IgnoredAtStart() {
    static const sigset_t ignored = [] {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : kInterrupts) {
            struct sigaction action {};
            if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigaddset(&set, signal);
        }
        return set;
    }();
    return ignored;
}

// The interrupts the tool answers: those not ignored.
sigset_t Interrupts() {
    const sigset_t ignored = IgnoredAtStart();
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterrupts) {
        if (sigismember(&ignored, signal) == 0) sigaddset(&set, signal);
    }
    return set;
}

// The interrupts, and SIGCHLD, stay blocked in the tool and are taken with
// sigwaitinfo: no handler runs at an unknown moment. An ignored signal is
// left out: blocked, it would be kept for sigwaitinfo rather than dropped.
sigset_t Watched() {
    sigset_t set = Interrupts();
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, kLockLost);
    return set;
}

int caught = 0;
pthread_t mainThread;

void Note(int signal) {
    if (caught == 0) caught = signal;
}

}  // namespace

void Write(std::FILE* stream, std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::size_t TerminalColumns(std::FILE* stream) {
    winsize size{};
    return ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

Text DefaultOwner() {
    std::string user;
    if (const passwd* entry = ::getpwuid(::geteuid())) user = entry->pw_name;
    if (user.empty()) user = std::to_string(::geteuid());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    // Long names are cut so that the process id always fits.
    constexpr std::size_t kPartBytes = 100;
    static_assert(2 * kPartBytes + sizeof "@ (pid 4294967295)" <= kMaxHolderNameUnits);
    const std::string owner = user.substr(0, kPartBytes) + "@" + std::string(host).substr(0, kPartBytes) + " (pid " +
                              std::to_string(::getpid()) + ")";
    return FromUtf8(owner);
}

void CatchInterrupts() {
    IgnoredAtStart();
    const sigset_t watched = Watched();
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    mainThread = ::pthread_self();
}

// Blocked in every thread (they start after CatchInterrupts), it waits for
// RunCommand's sigwaitinfo, however early it comes.
void LockLost() { ::pthread_kill(mainThread, kLockLost); }

int InterruptStatus() {
    const sigset_t interrupts = Interrupts();
    const timespec now{0, 0};
    for (int signal; (signal = ::sigtimedwait(&interrupts, nullptr, &now)) > 0;) Note(signal);
    return caught != 0 ? kExitSignalBase + caught : 0;
}

namespace {

// In the child, between fork and exec. The command must not outlive the
// tool, which holds the lock for it: the kernel kills it when the tool ends,
// however the tool ends, even by SIGKILL. An error is reported through the
// pipe report, which closes unwritten on a successful exec.
[[noreturn]] void BecomeCommand(char** argv, pid_t tool, int report) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (::getppid() != tool) {
        ::_exit(kExitCannotRun);  // the tool ended before the signal was set
    } else {
        // The command starts with nothing blocked and the dispositions the
        // tool was started with: what its caller ignored stays ignored.
        const sigset_t ignored = IgnoredAtStart();
        for (const int signal : kInterrupts) {
            if (sigismember(&ignored, signal) == 0) ::signal(signal, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(argv[0], argv);
        error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(kExitCannotRun);
}

// The child's pid, or -1 with the error in *error: it could not be made,
// or the command could not be started in it.
pid_t StartCommand(char** argv, int* error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const pid_t tool = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) BecomeCommand(argv, tool, report[1]);
    *error = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return -1;
    }
    ssize_t got;
    while ((got = ::read(report[0], error, sizeof *error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof *error)) return child;
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

int RunCommand(const std::vector<Text>& words) {
    std::vector<std::string> texts;
    for (const Text& word : words) texts.push_back(ToUtf8(word));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    int error = 0;
    const pid_t child = StartCommand(argv.data(), &error);
    if (child < 0) {
        Write(stderr, "varno run: cannot run " + Shown(words[0]) + ": " + ::strerror(error) + "\n");
        return error == ENOENT ? kExitNotFound : kExitCannotRun;
    }
    if (caught != 0) ::kill(child, caught);  // an interrupt that came before the command did

    // Until the command ends, pass on what is sent to the tool alone; a
    // terminal signals its whole foreground group, the command with it.
    const sigset_t watched = Watched();
    int status = 0;
    bool ending = false, killed = false;
    std::chrono::steady_clock::time_point killAt{};
    for (;;) {
        siginfo_t info{};
        int signal;
        if (ending && !killed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(killAt - std::chrono::steady_clock::now());
            const long long nanoseconds = left.count() > 0 ? left.count() : 0;
            const timespec wait{static_cast<time_t>(nanoseconds / 1000000000),
                                static_cast<long>(nanoseconds % 1000000000)};
            signal = ::sigtimedwait(&watched, &info, &wait);
            if (signal < 0 && errno == EAGAIN) {
                // The command did not end when asked: it runs without the lock.
                ::kill(child, SIGKILL);
                killed = true;
                continue;
            }
        } else {
            signal = ::sigwaitinfo(&watched, &info);
        }
        if (signal < 0) {
            if (errno == EINTR) continue;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (signal == SIGCHLD) {
            if (::waitpid(child, &status, WNOHANG) == child) break;
            continue;
        }
        if (signal == kLockLost) {
            // Only the tool's own word: a stray SIGUSR1 from outside ends nothing.
            if (info.si_pid == ::getpid() && !ending) {
                ending = true;
                killAt = std::chrono::steady_clock::now() + kLostGrace;
                ::kill(child, SIGTERM);
            }
            continue;
        }
        Note(signal);
        if (info.si_code != SI_KERNEL) ::kill(child, signal);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kExitSignalBase + WTERMSIG(status);
    return kExitInternal;
}

void SetEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// --- Why a lock was refused ---------------------------------------------------------

std::string NamespacePath() {
    char path[4096];
    const bool shared = platform::posix::UsableSharedLocks("/run/lock");
    if (!platform::posix::ChooseNamespace(::getenv(platform::posix::kNamespaceVariable), shared ? "/run/lock" : nullptr,
                                          "/tmp", static_cast<unsigned>(::geteuid()), path, sizeof path)) {
        return std::string();
    }
    return path;
}

// The checks the library makes of the namespace folder, made again to say
// which one failed.
RefusalFacts FindNamespaceRefusal() {
    const std::string path = NamespacePath();
    if (path.empty()) {
        const char* setting = ::getenv(platform::posix::kNamespaceVariable);
        return {RefusalCause::NamespaceNotAbsolute, setting != nullptr ? setting : ""};
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // Missing: the library makes it, unless its parent is missing or closed.
        if (errno == ENOENT) {
            const std::string parent = path.substr(0, path.find_last_of('/'));
            if (::access(parent.empty() ? "/" : parent.c_str(), W_OK | X_OK) == 0) return {};
        }
        return {RefusalCause::NamespaceUnusable, path + ": " + ::strerror(errno)};
    }
    if (!S_ISDIR(info.st_mode)) return {RefusalCause::NamespaceNotFolder, path};
    if (info.st_uid != ::geteuid()) return {RefusalCause::NamespaceNotOwned, path};
    if ((info.st_mode & 077) != 0) return {RefusalCause::NamespaceOpenToOthers, path};
    return {};
}

RefusalFacts FindRefusal(const Text& name) {
    if (name.find(static_cast<VarnoChar>('\\')) != Text::npos) return {RefusalCause::NameWithBackslash, {}};
    if (RefusalFacts facts = FindNamespaceRefusal(); facts.cause != RefusalCause::None) return facts;
    if (const long other = platform::NamespaceInUseByAnotherBuild(); other != 0) {
        return {RefusalCause::AnotherBuild, other > 0 ? std::to_string(other) : std::string()};
    }
    return {};
}

}  // namespace varno::tool

int main(int argc, char** argv) {
    std::vector<varno::tool::Text> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(varno::tool::FromUtf8(argv[i]));
    return varno::tool::Main(arguments);
}
