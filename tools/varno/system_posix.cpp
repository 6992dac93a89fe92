#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system.h"

extern char** environ;

namespace varno::tool {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The interrupts, and SIGCHLD, stay blocked in the tool and are taken with
// sigwaitinfo: no handler runs at an unknown moment.
sigset_t Watched() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterrupts) sigaddset(&set, signal);
    sigaddset(&set, SIGCHLD);
    return set;
}

int caught = 0;

void Note(int signal) {
    if (caught == 0) caught = signal;
}

}  // namespace

void Write(std::FILE* stream, std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

Text DefaultOwner() {
    std::string user;
    if (const passwd* entry = ::getpwuid(::geteuid())) user = entry->pw_name;
    if (user.empty()) user = std::to_string(::geteuid());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    // Long names are cut so that the process id always fits in 255 units.
    const std::string owner =
        user.substr(0, 100) + "@" + std::string(host).substr(0, 100) + " (pid " + std::to_string(::getpid()) + ")";
    return FromUtf8(owner);
}

void CatchInterrupts() {
    const sigset_t watched = Watched();
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
}

int InterruptStatus() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signal : kInterrupts) sigaddset(&interrupts, signal);
    const timespec now{0, 0};
    for (int signal; (signal = ::sigtimedwait(&interrupts, nullptr, &now)) > 0;) Note(signal);
    return caught != 0 ? 128 + caught : 0;
}

int RunCommand(const std::vector<Text>& words) {
    std::vector<std::string> texts;
    for (const Text& word : words) texts.push_back(ToUtf8(word));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The command starts with nothing blocked and the usual dispositions.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : kInterrupts) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        Write(stderr, "varno run: cannot run " + texts[0] + ": " + ::strerror(error) + "\n");
        return error == ENOENT ? 127 : 126;
    }
    if (caught != 0) ::kill(child, caught);  // an interrupt that came before the command did

    // Until the command ends, pass on what is sent to the tool alone; a
    // terminal signals its whole foreground group, the command with it.
    const sigset_t watched = Watched();
    int status = 0;
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&watched, &info);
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
        Note(signal);
        if (info.si_code != SI_KERNEL) ::kill(child, signal);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 70;
}

}  // namespace varno::tool

int main(int argc, char** argv) {
    std::vector<varno::tool::Text> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(varno::tool::FromUtf8(argv[i]));
    return varno::tool::Main(arguments);
}
