/* The public header in a C client, under the standard CMake sets (C99,
 * C11). Built, never run: compiling and linking is the check. */
#include <stddef.h>
#include <stdint.h>

#include "varno.h"

/* The text macro exactly where the language has the literals it makes. */
#if defined(_WIN32) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define TEXT_EXPECTED 1
#else
#define TEXT_EXPECTED 0
#endif
#if defined(VARNO_TEXT) != TEXT_EXPECTED
#error "VARNO_TEXT is offered where it cannot work, or missing where it can"
#endif

/* A pointer to a different type would be a constraint violation. */
static const uint_least16_t* const sameUnits = (const VarnoChar*)NULL;

#if TEXT_EXPECTED
/* One unit a literal character (an array of negative size otherwise). */
typedef char UnitPerCharacter[sizeof VARNO_TEXT("x")[0] == sizeof(VarnoChar) ? 1 : -1];
static const VarnoChar* const literal = VARNO_TEXT("nightly-report");
#endif

static uint32_t(VARNO_CALL* const lockEntry)(uint32_t, const VarnoChar*, const VarnoChar*, const VarnoChar*,
                                             const VarnoChar**) = Lock;
static uint32_t(VARNO_CALL* const unlockEntry)(uint32_t, const VarnoChar*) = Unlock;

int main(void) {
    static const VarnoChar name[] = {'h', 'e', 'a', 'd', 'e', 'r', 0};
    VarnoChar owner[MaxHolderNameUnits + 1] = {0};
    const VarnoChar* holder = NULL;
    const uint32_t codes[] = {LockTaken,         LockHeldElsewhere, Unlocked,      ErrorNoCaller,
                              ErrorCreateFailed, ErrorStillHeld,    ErrorAbandoned};
#if TEXT_EXPECTED
    (void)literal;
#endif
    (void)sameUnits;
    (void)codes;
    /* Never taken: the program is only linked, not run. */
    if (owner[0] != 0) return (int)(lockEntry(1, name, owner, NULL, &holder) + unlockEntry(1, name));
    return 0;
}
