// Which process cluster mode takes itself for, when process ids come round
// again: in a process id namespace of the test's own, whose next id the test
// chooses, a grandchild is given the id of its grandparent after that ended.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "cluster/process.h"
#include "common/per_process.h"

namespace varno::test {
namespace {

// The child's exit codes, for the message.
constexpr int kOwnsNothing = 0;
constexpr int kTookTheAncestorsState = 1;
constexpr int kNoNamespace = 2;  // unshare refused
constexpr int kIdNotReused = 3;
constexpr int kBroken = 4;

int ExitCode(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kBroken;
    return WEXITSTATUS(status);
}

bool NextIdAfter(int id) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", id);
    const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    close(fd);
    return written;
}

PerProcess<int> states;

// The namespace's first process (its id 1, which stays to reap): A takes
// state; A's child B waits for A to end, makes the next id A's, and forks C.
int InNamespace() {
    int gone[2];
    if (pipe(gone) != 0) return kBroken;
    const pid_t a = fork();
    if (a == 0) {
        states.Get(cluster::CurrentProcess()) = 42;
        const pid_t ancestor = getpid();
        const pid_t b = fork();
        if (b != 0) _exit(b > 0 ? 0 : kBroken);
        char done;
        close(gone[1]);
        if (read(gone[0], &done, 1) != 1) _exit(kBroken);
        if (!NextIdAfter(ancestor - 1)) _exit(kBroken);
        const pid_t c = fork();
        if (c == 0) {
            if (getpid() != ancestor) _exit(kIdNotReused);
            _exit(states.Find(cluster::CurrentProcess()) == nullptr ? kOwnsNothing : kTookTheAncestorsState);
        }
        _exit(ExitCode(c));
    }
    close(gone[0]);
    if (ExitCode(a) != 0) return kBroken;  // A is reaped: its id is free
    if (write(gone[1], "x", 1) != 1) return kBroken;
    // B is this process's child now, and the only one.
    int status = 0;
    const pid_t b = wait(&status);
    return b > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : kBroken;
}

TEST(ProcessIdentity, GrandchildGivenAnEndedAncestorsIdOwnsNoneOfItsState) {
    const pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(kNoNamespace);
        const pid_t first = fork();
        if (first == 0) _exit(InNamespace());
        _exit(ExitCode(first));
    }
    const int code = ExitCode(outer);
    if (code == kNoNamespace) {
        GTEST_SKIP() << "no process id namespace of our own: user namespaces are not allowed, "
                        "or the child has a thread besides (ThreadSanitizer's)";
    }
    EXPECT_NE(code, kIdNotReused) << "the namespace gave the grandchild another id";
    EXPECT_EQ(code, kOwnsNothing) << (code == kTookTheAncestorsState ? "took its ancestor's state" : "broken");
}

}  // namespace
}  // namespace varno::test
