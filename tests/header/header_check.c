/* The public header in a C client, under the standard CMake sets (C99,
 * C11). Built, never run: compiling and linking is the check. */
#include <stddef.h>
#include <stdint.h>

#include "varno.h"

/* The text macro works where the language has the literals it makes
 * (elsewhere a use stops the compiler, which Header.TextUnderC99* checks). */
#if defined(_WIN32) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define TEXT_EXPECTED 1
#else
#define TEXT_EXPECTED 0
#endif
#if !defined(VARNO_TEXT)
#error "VARNO_TEXT is missing"
#endif

/* The short names are the prefixed ones; the version is a release's. */
typedef char SameCodes[LockTaken == VARNO_LOCK_TAKEN && LockHeldElsewhere == VARNO_LOCK_HELD_ELSEWHERE &&
                               Unlocked == VARNO_UNLOCKED && ErrorNoCaller == VARNO_ERROR_NO_CALLER &&
                               ErrorCreateFailed == VARNO_ERROR_CREATE_FAILED &&
                               ErrorStillHeld == VARNO_ERROR_STILL_HELD && ErrorAbandoned == VARNO_ERROR_ABANDONED &&
                               LockHeld == VARNO_LOCK_HELD && ErrorNotHeld == VARNO_ERROR_NOT_HELD &&
                               ErrorLockLost == VARNO_ERROR_LOCK_LOST && ErrorNoToken == VARNO_ERROR_NO_TOKEN &&
                               ErrorNotKnown == VARNO_ERROR_NOT_KNOWN &&
                               MaxHolderNameUnits == VARNO_MAX_HOLDER_NAME_UNITS
                           ? 1
                           : -1];
#if VARNO_VERSION_NUMBER != VARNO_MAKE_VERSION(VARNO_VERSION_MAJOR, VARNO_VERSION_MINOR, VARNO_VERSION_PATCH) || \
    VARNO_VERSION_NUMBER < VARNO_MAKE_VERSION(1, 0, 0)
#error "VARNO_VERSION_NUMBER is not the release's number"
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
static uint32_t(VARNO_CALL* const fenceEntry)(uint32_t, const VarnoChar*, uint64_t*) = Fence;
static uint32_t(VARNO_CALL* const checkEntry)(uint32_t, const VarnoChar*) = Check;

int main(void) {
    static const VarnoChar name[] = {'h', 'e', 'a', 'd', 'e', 'r', 0};
    VarnoChar owner[MaxHolderNameUnits + 1] = {0};
    const VarnoChar* holder = NULL;
    const uint32_t codes[] = {LockTaken,         LockHeldElsewhere, Unlocked,       ErrorNoCaller,
                              ErrorCreateFailed, ErrorStillHeld,    ErrorAbandoned, LockHeld,
                              ErrorNotHeld,      ErrorLockLost,     ErrorNoToken,   ErrorNotKnown};
    uint64_t token = 0;
#if TEXT_EXPECTED
    (void)literal;
#endif
    const char* text = VarnoResultText(VARNO_ERROR_CREATE_FAILED);
    (void)sameUnits;
    (void)codes;
    (void)text;
    /* Never taken: the program is only linked, not run. */
    if (owner[0] != 0) {
        return (int)(lockEntry(1, name, owner, NULL, &holder) + fenceEntry(1, name, &token) + checkEntry(1, name) +
                     unlockEntry(1, name));
    }
    return 0;
}
