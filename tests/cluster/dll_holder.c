/* Takes a lock through VARNO.dll and ends the process holding it:
 *   varno-dll-holder NAME OWNER
 * prints Lock's result in hex, then returns from main, so the library sees
 * the process exit with the lock still taken. ASCII names only. */
#include <stdio.h>

#include "varno.h"

static void ToUtf16(const char* text, VarnoChar* out, size_t room) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < room; ++i) out[i] = (VarnoChar)(unsigned char)text[i];
    out[i] = 0;
}

int main(int argc, char** argv) {
    VarnoChar name[261]; /* the longest lock name, 260 units, and its zero */
    VarnoChar owner[MaxHolderNameUnits + 1];
    const VarnoChar* holder = NULL;
    if (argc != 3) {
        fprintf(stderr, "usage: %s NAME OWNER\n", argv[0]);
        return 64;
    }
    ToUtf16(argv[1], name, sizeof name / sizeof name[0]);
    ToUtf16(argv[2], owner, sizeof owner / sizeof owner[0]);
    printf("%08lX\n", (unsigned long)Lock(1, name, owner, NULL, &holder));
    fflush(stdout);
    return 0;
}
