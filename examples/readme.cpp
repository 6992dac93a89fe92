#include "varno.hpp"

int main() {
    // The lock for as long as the guard lives: given up however the scope is left.
    varno::lock_guard lock(VARNO_TEXT("nightly-report"), VARNO_TEXT("alice on host7"));
    if (lock.result() == VARNO_LOCK_HELD_ELSEWHERE) {
        // lock.holder(): a copy of the recorded name of whoever holds it
        return 1;
    }
    if (!lock) return 2;  // lock.result_text(): what the library said
    // ... use the resource; Unlock runs on every way out ...
    return 0;
}
