// varno hold and varno release: a lock for part of a script.
//
// hold starts a holder, a copy of the tool made by fork before anything is
// taken, in a session of its own so that the terminal's interrupts and
// hang-up do not reach it. The holder takes the lock (with run's options
// and messages), tells hold the outcome through a pipe, and keeps the lock
// until it is asked to give it up, or until the process it watches (the
// shell that ran hold, or --until-exit PID) ends; in cluster mode its own
// lease keeps it, renewed by the library as for run.
//
// release finds the holder by the lock's name: each holder listens on a
// socket in ".hold", a folder of the namespace folder, which is the user's
// own and open to nobody else (the library refuses it otherwise). The
// socket is named by the lock name as the namespace names files (a leading
// '.' is never such a name), or by a hash for names too long for a socket;
// the holder compares the whole name it is asked for, and answers only
// the user it runs as. A holder whose lease was lost leaves "NAME.lost"
// beside where its socket was, for release to report.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "exit_codes.h"
#include "platform/posix/file_names.h"
#include "system.h"
#include "take.h"
#include "varno.h"

namespace varno::tool {
namespace {

const char kHoldUsage[] =
    "usage: varno hold [OPTIONS] [--] NAME\n"
    "\n"
    "Takes the lock NAME for part of a script and returns once it is held, by\n"
    "a small holder process of the tool's that keeps it until 'varno release\n"
    "NAME', or until the process that asked ends: the tool's caller (the\n"
    "shell running the script), or the one --until-exit names.\n"
    "\n"
    "  --owner TEXT                 the holder name to record (default: user@host (pid N))\n"
    "  -n, --nonblock               answer at once when the lock is held\n"
    "  -w, --wait, --timeout SECONDS\n"
    "                               wait this long in all for the holder (0: answer at\n"
    "                               once; forever: until it is free; default: two seconds)\n"
    "  -E, --conflict-exit-code N   exit status when the lock is held (default 1)\n"
    "  --until-exit PID             keep the lock until process PID ends (default: the\n"
    "                               tool's parent)\n"
    "\n";
const StatusMeaning kHoldStatuses[] = {
    {kExitSuccess, "held"},
    {kExitHeld, "the lock is held by another (or the -E code)"},
    {kExitUsage, "wrong usage, or no process PID"},
    {kExitInternal, "the lock is refused (the message says why)"},
    {kExitSignalBase, "the wait ended by signal N"},
};

const char kReleaseUsage[] =
    "usage: varno release [--] NAME\n"
    "\n"
    "Gives up the lock NAME that 'varno hold' holds, and returns once it is\n"
    "given up. Any process of the user may release it.\n"
    "\n";
const StatusMeaning kReleaseStatuses[] = {
    {kExitSuccess, "given up"},
    {kExitNoHolder, "no holder of 'varno hold' keeps NAME"},
    {kExitUsage, "wrong usage"},
    {kExitInternal, "the holder cannot be reached"},
    {kExitLockLost, "the lock was lost while hold kept it (cluster mode: its lease ended)"},
    {kExitSignalBase, "the wait ended by signal N"},
};

constexpr char kHoldFolder[] = ".hold";
constexpr char kLostSuffix[] = ".lost";
// Longest socket file name used as it is; sun_path has 108 bytes.
constexpr std::size_t kMaxSocketName = 100;
constexpr int kSliceMs = static_cast<int>(tool::kSliceMs);

// --- Where a holder listens ----------------------------------------------------------

// The hold folder, opened (made if missing and create) with the checks the
// namespace folder has: a folder, the user's, open to nobody else. -1 with
// errno set when it cannot be.
int OpenHoldFolder(bool create) {
    const std::string space = NamespacePath();
    if (space.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = space + "/" + kHoldFolder;
    if (create) {
        ::mkdir(space.c_str(), 0700);  // the library's own check follows on its first use
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        ::close(folder);
        errno = EACCES;
        return -1;
    }
    return folder;
}

std::string SocketName(const Text& name) {
    char encoded[platform::posix::kFileNameBytes];
    if (platform::posix::EncodeFileName(name.c_str(), platform::posix::Case::Keep, encoded) &&
        ::strlen(encoded) <= kMaxSocketName) {
        return encoded;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the UTF-16 units
    for (const VarnoChar unit : name) {
        hash = (hash ^ static_cast<std::uint16_t>(unit)) * 0x100000001b3ULL;
    }
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, ".h-%016llx", static_cast<unsigned long long>(hash));
    return hashed;
}

// A socket address for a name in the current folder.
sockaddr_un AddressOf(const std::string& file) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
    return address;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// What fd gives until its end or the first end byte (kept), at most limit
// bytes, waiting at most timeoutMs between reads (-1: without end, and
// interrupts end it: *interrupted then says which).
std::string ReadUntil(int fd, char end, int timeoutMs, std::size_t limit, int* interrupted) {
    std::string text;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeoutMs < 0 ? kSliceMs : timeoutMs);
        if (interrupted != nullptr && (*interrupted = InterruptStatus()) != 0) return text;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0 && timeoutMs < 0) continue;
        if (polled <= 0) return text;
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text += byte;
        if (byte == end || text.size() >= limit) return text;
    }
}

// --- The holder ----------------------------------------------------------------------

// The holder's stdin, stdout and stderr once it holds the lock: a script
// that reads hold's output ($(varno hold NAME)) is not kept waiting, nor a
// pipe open.
void LeaveStandardFiles() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

// The files the script had open besides the standard ones: not the
// holder's to keep open for as long as it holds the lock.
void CloseInheritedFiles(int keep) {
    const int highest = static_cast<int>(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024);
#if defined(SYS_close_range)
    if (keep == 3 && ::syscall(SYS_close_range, 4U, ~0U, 0U) == 0) return;
#endif
    for (int fd = 3; fd < highest && fd < 65536; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// A handle on process pid that becomes readable when it ends; -1 where the
// system has none (the holder then looks every slice).
int WatchProcess(long pid) {
#if defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool ProcessExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// False when hold is gone and cannot be told.
bool Report(int report, int status) {
    const std::string word = std::to_string(status) + "\n";
    const bool told = ::write(report, word.data(), word.size()) == static_cast<ssize_t>(word.size());
    ::close(report);
    return told;
}

enum class HoldEnd { Released, AskerEnded, Interrupted, Lost };

// Answers whoever connects: the user's own processes may ask for the lock
// named; Released when one did.
bool Answered(int listener, const Text& name, int* releaser) {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::geteuid()) {
        ::close(peer);
        return false;
    }
    // A name is asked for whole, up to its end ('\0', which no name has).
    const std::string asked = ReadUntil(peer, '\0', 1000, 4 * kMaxLockNameUnits + 2, nullptr);
    if (asked != ToUtf8(name) + '\0') {
        WriteAll(peer, "other\n");
        ::close(peer);
        return false;
    }
    *releaser = peer;
    return true;
}

HoldEnd KeepLock(int listener, const Text& name, long asker, int* releaser) {
    const int askerEnd = WatchProcess(asker);
    HoldEnd end = HoldEnd::AskerEnded;
    for (;;) {
        pollfd ready[2] = {{listener, POLLIN, 0}, {askerEnd, POLLIN, 0}};
        const int polled = ::poll(ready, askerEnd >= 0 ? 2 : 1, kSliceMs);
        if (InterruptStatus() != 0) {
            end = HoldEnd::Interrupted;
            break;
        }
        if (ClusterMode() && ClusterLockLost()) {
            end = HoldEnd::Lost;
            break;
        }
        if (askerEnd >= 0 ? polled > 0 && (ready[1].revents & POLLIN) != 0 : !ProcessExists(asker)) {
            end = HoldEnd::AskerEnded;
            break;
        }
        if (polled > 0 && (ready[0].revents & POLLIN) != 0 && Answered(listener, name, releaser)) {
            end = HoldEnd::Released;
            break;
        }
    }
    if (askerEnd >= 0) ::close(askerEnd);
    return end;
}

[[noreturn]] void BecomeHolder(LockRequest& request, long asker, int report) {
    ::setsid();
    // hold may have stopped reading, interrupted: the holder then gives the
    // lock up of itself rather than die holding it.
    ::signal(SIGPIPE, SIG_IGN);
    if (report != 3) {
        ::dup2(report, 3);
        ::close(report);
        report = 3;
    }
    CloseInheritedFiles(report);
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    CatchInterrupts();
    // The default owner names the process that holds the lock.
    if (!request.ownerGiven) request.owner = DefaultOwner();
    // Messages (held by, refused) go where hold's would.
    if (const std::optional<int> notTaken = TakeLock("hold", request)) {
        Report(report, *notTaken);
        ::_exit(*notTaken);
    }
    const Text& name = request.lockName;
    if (ClusterMode()) EndCommandIfLockLost();
    const std::string file = SocketName(name);
    const int folder = OpenHoldFolder(true);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(file);
    bool listening = folder >= 0 && ::fchdir(folder) == 0 && listener >= 0;
    if (listening) {
        // Left by a holder that was killed: while this one holds the lock,
        // no other holder of the name can be listening.
        ::unlink(file.c_str());
        ::unlink((file + kLostSuffix).c_str());
        listening = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(listener, 8) == 0;
    }
    if (!listening) {
        Err("varno hold: cannot make the holder's socket in the namespace folder: " + std::string(::strerror(errno)) +
            "\n");
        ::Unlock(1, name.c_str());
        Report(report, kExitInternal);
        ::_exit(kExitInternal);
    }
    // A hold killed while it waited, or an asker gone meanwhile: nobody
    // would release the lock, nor know it is held.
    if (!ProcessExists(asker) || !Report(report, kExitSuccess)) {
        ::unlink(file.c_str());
        ::Unlock(1, name.c_str());
        ::_exit(kExitInternal);
    }
    LeaveStandardFiles();

    int releaser = -1;
    const HoldEnd end = KeepLock(listener, name, asker, &releaser);
    // The socket goes first: once the lock is given up, the next holder
    // may listen under the same name.
    ::unlink(file.c_str());
    ::close(listener);
    if (end == HoldEnd::Lost) {
        const int marker = ::open((file + kLostSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (marker >= 0) ::close(marker);
    }
    ::Unlock(1, name.c_str());
    if (releaser >= 0) {
        WriteAll(releaser, end == HoldEnd::Lost ? "lost\n" : "released\n");
        ::close(releaser);
    }
    ::_exit(kExitSuccess);
}

// hold itself: waits for the holder's word, passing an interrupt on to it.
int AwaitHolder(pid_t holder, int report) {
    int interrupted = 0;
    const std::string word = ReadUntil(report, '\n', -1, 16, &interrupted);
    ::close(report);
    if (interrupted != 0) {
        ::kill(holder, SIGTERM);
        while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
        }
        return interrupted;
    }
    if (word.empty() || word.back() != '\n') {
        while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
        }
        Err("varno hold: the holder ended before it held the lock\n");
        return kExitInternal;
    }
    const int status = std::atoi(word.c_str());
    // A holder that gave up has ended or is ending: not left a zombie.
    if (status != kExitSuccess) {
        while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

}  // namespace

int Hold(const std::vector<Text>& arguments) {
    LockRequest request;
    const CommandShape shape{"hold", kHoldUsage + ExitStatuses(kHoldStatuses), false, true, true};
    if (const std::optional<int> done = ParseLockRequest(shape, arguments, request)) return *done;
    const long asker = request.untilExit ? *request.untilExit : static_cast<long>(::getppid());
    if (!ProcessExists(asker)) return UsageError("hold", "no process " + std::to_string(asker));
    CatchInterrupts();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        Err("varno hold: cannot start the holder: " + std::string(::strerror(errno)) + "\n");
        return kExitInternal;
    }
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(report[0]);
        BecomeHolder(request, asker, report[1]);
    }
    ::close(report[1]);
    if (holder < 0) {
        Err("varno hold: cannot start the holder: " + std::string(::strerror(errno)) + "\n");
        ::close(report[0]);
        return kExitInternal;
    }
    return AwaitHolder(holder, report[0]);
}

int Release(const std::vector<Text>& arguments) {
    Text name;
    if (const std::optional<int> done =
            ParseSingleName("release", kReleaseUsage + ExitStatuses(kReleaseStatuses), arguments, name)) {
        return *done;
    }
    CatchInterrupts();
    const std::string file = SocketName(name);
    const int folder = OpenHoldFolder(false);
    const bool inFolder = folder >= 0 && ::fchdir(folder) == 0;
    if (folder < 0 && errno != ENOENT) {
        Err("varno release: cannot open the holders' folder of the namespace: " + std::string(::strerror(errno)) +
            "\n");
        return kExitInternal;
    }
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(file);
    if (inFolder && peer >= 0 && ::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        WriteAll(peer, ToUtf8(name) + '\0');
        int interrupted = 0;
        const std::string answer = ReadUntil(peer, '\n', -1, 16, &interrupted);
        ::close(peer);
        if (interrupted != 0) return interrupted;
        if (answer == "released\n") return kExitSuccess;
        if (answer == "lost\n") {
            Err("varno release: lost the lock " + Shown(name) + " while hold kept it (its lease ended)\n");
            return kExitLockLost;
        }
        if (answer.empty()) {
            Err("varno release: the holder of " + Shown(name) + " ended without answering\n");
            return kExitInternal;
        }
    } else if (inFolder && ::unlink((file + kLostSuffix).c_str()) == 0) {
        Err("varno release: lost the lock " + Shown(name) + " while hold kept it (its lease ended)\n");
        return kExitLockLost;
    }
    Err("varno release: no holder of 'varno hold' keeps " + Shown(name) + "\n");
    return kExitNoHolder;
}

}  // namespace varno::tool
