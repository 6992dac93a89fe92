#include <stddef.h>

#include "varno.h"

int main(void) {
    const VarnoChar* holder = NULL;
    uint32_t result = Lock(1, VARNO_TEXT("nightly-report"), VARNO_TEXT("alice on host7"), NULL, &holder);
    if (result == LockHeldElsewhere) {
        /* holder: the recorded name of whoever holds it, UTF-16 */
        return 1;
    }
    if (result != LockTaken) return 2;
    /* ... use the resource ... */
    Unlock(1, VARNO_TEXT("nightly-report"));
    return 0;
}
