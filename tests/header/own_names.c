/* A client whose own names are the result codes' short names: with
 * VARNO_NO_SHORT_NAMES defined, the header leaves them to it, and the
 * prefixed names take and give up a lock. Built as C99, C11 and C++11
 * (own_names.cpp), and run: exit 0 when every check holds, else the number
 * of checks that failed, each said on standard error. */
#define VARNO_NO_SHORT_NAMES
#include <stdio.h>
#include <string.h>

#include "varno.h"

/* The program's own, each a short name of the header's. */
enum door { Unlocked, Locked };
enum outcome { LockTaken = 10, LockHeldElsewhere, ErrorNoCaller, ErrorCreateFailed, ErrorStillHeld, ErrorAbandoned };
enum standing { LockHeld = 20, ErrorNotHeld, ErrorLockLost, ErrorNoToken, ErrorNotKnown };
static int MaxHolderNameUnits(void) { return 7; }

static int failures = 0;

static void Expect(int holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "own_names: %s\n", what);
        ++failures;
    }
}

int main(void) {
    static const VarnoChar name[] = {'o', 'w', 'n', '-', 'n', 'a', 'm', 'e', 's', 0};
    static const VarnoChar owner[] = {'d', 'o', 'o', 'r', 0};
    const VarnoChar* holder = NULL;
    enum door door = Locked;
    const uint32_t known[] = {VARNO_LOCK_TAKEN,          VARNO_LOCK_HELD_ELSEWHERE, VARNO_ERROR_NO_CALLER,
                              VARNO_ERROR_CREATE_FAILED, VARNO_ERROR_STILL_HELD,    VARNO_ERROR_ABANDONED,
                              VARNO_ERROR_NOT_HELD,      VARNO_ERROR_LOCK_LOST,     VARNO_ERROR_NO_TOKEN,
                              VARNO_ERROR_NOT_KNOWN};
    uint64_t token = 1;
    const char* unknown = VarnoResultText(0x12345678u);
    size_t i, j;

    Expect(Lock(1, name, owner, NULL, &holder) == VARNO_LOCK_TAKEN, "Lock does not answer VARNO_LOCK_TAKEN");
    Expect(Lock(0, name, owner, NULL, &holder) == VARNO_ERROR_NO_CALLER, "Lock(0, ...) is not VARNO_ERROR_NO_CALLER");
    Expect(Check(1, name) == VARNO_LOCK_HELD, "Check of a lock held does not answer VARNO_LOCK_HELD");
    Expect(Fence(1, name, &token) == VARNO_ERROR_NO_TOKEN && token == 0,
           "Fence of a local lock held does not answer VARNO_ERROR_NO_TOKEN");
    Expect(Unlock(1, name) == VARNO_UNLOCKED, "Unlock does not answer VARNO_UNLOCKED");
    Expect(Check(1, name) == VARNO_ERROR_NOT_HELD, "Check of a lock given up does not answer VARNO_ERROR_NOT_HELD");
    door = Unlocked;
    Expect(door == Unlocked && LockTaken == 10 && ErrorAbandoned == 15 && LockHeld == 20 && ErrorNotKnown == 24 &&
               MaxHolderNameUnits() == 7,
           "the program's own names are not its own");
    Expect(VARNO_MAX_HOLDER_NAME_UNITS == 255u, "VARNO_MAX_HOLDER_NAME_UNITS is not 255");

    /* Every code has a text of its own, none of them the unknown code's. */
    Expect(unknown != NULL && strstr(unknown, "unknown") != NULL, "an unknown code's text does not say so");
    for (i = 0; i < sizeof known / sizeof known[0]; ++i) {
        const char* text = VarnoResultText(known[i]);
        Expect(text != NULL && text[0] != 0 && strcmp(text, unknown) != 0, "a code has no text of its own");
        for (j = 0; j < i; ++j) Expect(strcmp(text, VarnoResultText(known[j])) != 0, "two codes have the same text");
    }
    Expect(VarnoResultText(VARNO_UNLOCKED) == VarnoResultText(VARNO_LOCK_TAKEN) &&
               VarnoResultText(VARNO_LOCK_HELD) == VarnoResultText(VARNO_LOCK_TAKEN),
           "0's text differs between names");
    Expect(strstr(VarnoResultText(VARNO_ERROR_CREATE_FAILED), "could not be made") != NULL,
           "VARNO_ERROR_CREATE_FAILED's text is not its meaning");
    return failures;
}
