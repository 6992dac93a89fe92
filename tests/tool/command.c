/* A command for the tool's tests to run, the same on every platform:
 *   varno-test-command exit CODE        exits with CODE
 *   varno-test-command sleep MS         sleeps, then exits 0
 *   varno-test-command interrupt-parent interrupts the program that started it
 *                                       (SIGINT; on Windows it is terminated)
 *   varno-test-command kill-parent      prints its process id, kills the program
 *                                       that started it outright (SIGKILL,
 *                                       TerminateProcess), then sleeps 20 s
 *   varno-test-command alive PID        exits 0 while process PID runs, else 1 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>

#include <tlhelp32.h>

static void PauseMs(int ms) { Sleep((DWORD)ms); }

static DWORD ParentId(void) {
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

static int TerminateParent(void) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, ParentId());
    if (process == NULL || !TerminateProcess(process, 99)) return 2;
    CloseHandle(process);
    return 0;
}

static int InterruptParent(void) { return TerminateParent(); }
static int KillParent(void) { return TerminateParent(); }
static int OwnId(void) { return (int)GetCurrentProcessId(); }

static int IsAlive(int pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
    if (process == NULL) return 0;
    const DWORD wait = WaitForSingleObject(process, 0);
    CloseHandle(process);
    return wait == WAIT_TIMEOUT;
}
#else
#include <signal.h>
#include <time.h>
#include <unistd.h>

static void PauseMs(int ms) {
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* The parent passes the interrupt back to us, and that ends us. */
static int InterruptParent(void) {
    if (kill(getppid(), SIGINT) != 0) return 2;
    PauseMs(10000);
    return 3;
}

static int KillParent(void) { return kill(getppid(), SIGKILL) != 0 ? 2 : 0; }
static int OwnId(void) { return (int)getpid(); }

/* A process that ended but is not yet reaped counts as ended. */
static int IsAlive(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* stat = fopen(path, "r");
    if (stat == NULL) return 0;
    char state = 0;
    const int read = fscanf(stat, "%*d (%*[^)]) %c", &state);
    fclose(stat);
    return read == 1 && state != 'Z' && state != 'X';
}
#endif

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
    if (argc == 3 && strcmp(argv[1], "sleep") == 0) {
        PauseMs(atoi(argv[2]));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "interrupt-parent") == 0) return InterruptParent();
    if (argc == 2 && strcmp(argv[1], "kill-parent") == 0) {
        printf("%d\n", OwnId());
        fflush(stdout);
        if (KillParent() != 0) return 2;
        PauseMs(20000);
        return 3;
    }
    if (argc == 3 && strcmp(argv[1], "alive") == 0) return IsAlive(atoi(argv[2])) ? 0 : 1;
    fprintf(stderr, "usage: %s exit CODE | sleep MS | interrupt-parent | kill-parent | alive PID\n", argv[0]);
    return 64;
}
