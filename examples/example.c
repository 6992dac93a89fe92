/* Takes turns at a lock with other copies of itself:
 *   varno-example OWNER HOLD_SECONDS
 * takes the lock "varno-example" (trying again while another holds it),
 * holds it for HOLD_SECONDS, then gives it up. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varno.h"

#if defined(_WIN32)
#include <windows.h>
static void PauseSeconds(int seconds) { Sleep((DWORD)seconds * 1000); }
#else
#include <time.h>
static void PauseSeconds(int seconds) {
    struct timespec pause = {seconds, 0};
    nanosleep(&pause, NULL);
}
#endif

/* ASCII owner names are all this example needs. */
static void ToUtf16(const char* text, VarnoChar* out, size_t room) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < room; ++i) out[i] = (VarnoChar)(unsigned char)text[i];
    out[i] = 0;
}

static void PrintUtf16(const VarnoChar* text) {
    for (; *text != 0; ++text) putchar(*text < 0x80 ? (int)*text : '?');
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s OWNER HOLD_SECONDS\n", argv[0]);
        return 64;
    }
    VarnoChar owner[MaxHolderNameUnits + 1];
    ToUtf16(argv[1], owner, sizeof owner / sizeof owner[0]);
    const VarnoChar* lockName = VARNO_TEXT("varno-example");
    const VarnoChar* holder = NULL;

    for (;;) {
        uint32_t result = Lock(1, lockName, owner, NULL, &holder);
        if (result == LockTaken) break;
        if (result != LockHeldElsewhere) {
            fprintf(stderr, "%s: Lock failed: 0x%08lX\n", argv[1], (unsigned long)result);
            return 70;
        }
        printf("%s: the lock is held by ", argv[1]);
        PrintUtf16(holder);
        printf("; trying again\n");
        fflush(stdout);
    }
    printf("%s: took the lock; holding it for %s s\n", argv[1], argv[2]);
    fflush(stdout);
    PauseSeconds(atoi(argv[2]));
    /* Said before Unlock: the next holder's first line may come the moment
     * the lock is free, and the output is to read in the order it happened. */
    printf("%s: giving the lock up\n", argv[1]);
    fflush(stdout);
    uint32_t result = Unlock(1, lockName);
    if (result != Unlocked) {
        fprintf(stderr, "%s: Unlock failed: 0x%08lX\n", argv[1], (unsigned long)result);
        return 70;
    }
    return 0;
}
