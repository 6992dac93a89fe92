/* Takes and gives up one lock through the installed header and library. */
#include <stdio.h>

#include "varno.h"

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    VarnoChar name[64];
    int i = 0;
    for (; argv[1][i] != 0 && i < 63; ++i) name[i] = (VarnoChar)(unsigned char)argv[1][i];
    name[i] = 0;
    const VarnoChar* holder = NULL;
    const uint32_t taken = Lock(1, name, VARNO_TEXT("client"), NULL, &holder);
    const uint32_t unlocked = Unlock(1, name);
    printf("Lock %08lX, Unlock %08lX\n", (unsigned long)taken, (unsigned long)unlocked);
    return taken == LockTaken && unlocked == Unlocked ? 0 : 1;
}
