/* A command for the tool's tests to run, the same on every platform:
 *   varno-test-command exit CODE        exits with CODE
 *   varno-test-command sleep MS         sleeps, then exits 0
 *   varno-test-command interrupt-parent interrupts the program that started it
 *                                       (SIGINT; on Windows it is terminated) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>

#include <tlhelp32.h>

static void PauseMs(int ms) { Sleep((DWORD)ms); }

static int InterruptParent(void) {
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, parent);
    if (process == NULL || !TerminateProcess(process, 99)) return 2;
    CloseHandle(process);
    return 0;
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
#endif

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
    if (argc == 3 && strcmp(argv[1], "sleep") == 0) {
        PauseMs(atoi(argv[2]));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "interrupt-parent") == 0) return InterruptParent();
    fprintf(stderr, "usage: %s exit CODE | sleep MS | interrupt-parent\n", argv[0]);
    return 64;
}
