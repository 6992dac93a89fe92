// The public header in a C++ client, under each standard from C++11, in two
// translation units of one program: a constant the header defined once per
// translation unit with external linkage would fail to link.
#include <cstdint>
#include <type_traits>

#include "varno.h"

#if defined(_WIN32)
// Compile-time checks of the header's types and constants, followed by a small program that needs
// its functions at link time. The file is compiled twice: as it stands it gives CodesOfThisUnit
// and main, and with VARNO_HEADER_SECOND_UNIT defined it gives only CodesOfTheOtherUnit. main
// calls both, so neither unit links without the other, while the assertions run in each.
static_assert(std::is_same<VarnoChar, wchar_t>::value, "VarnoChar is wchar_t on Windows");
#else
static_assert(std::is_same<VarnoChar, char16_t>::value, "VarnoChar is char16_t");
#endif
// Indexing a literal yields a reference to a const unit, so the reference goes first: remove_cv
// applied to a reference would leave the const beneath it.
static_assert(
    std::is_same<std::remove_cv<std::remove_reference<decltype(VARNO_TEXT("x")[0])>::type>::type, VarnoChar>::value,
    "VARNO_TEXT makes VarnoChar literals");
static_assert(std::is_same<decltype(LockTaken), const std::uint32_t>::value, "codes are uint32_t constants");
// No const here, unlike the short name above: decltype sees a plain value, not a declared
// constant.
static_assert(std::is_same<decltype(VARNO_ERROR_ABANDONED), std::uint32_t>::value, "prefixed codes are uint32_t");
static_assert(ErrorAbandoned == 0x8DC00012u && MaxHolderNameUnits == 255u, "constant expressions");
static_assert(ErrorAbandoned == VARNO_ERROR_ABANDONED && LockHeldElsewhere == VARNO_LOCK_HELD_ELSEWHERE &&
                  Unlocked == VARNO_UNLOCKED && ErrorStillHeld == VARNO_ERROR_STILL_HELD &&
                  LockHeld == VARNO_LOCK_HELD && ErrorNotHeld == VARNO_ERROR_NOT_HELD &&
                  ErrorLockLost == VARNO_ERROR_LOCK_LOST && ErrorNoToken == VARNO_ERROR_NO_TOKEN &&
                  ErrorNotKnown == VARNO_ERROR_NOT_KNOWN,
              "the short names are the prefixed ones");
static_assert(VARNO_VERSION_NUMBER == VARNO_MAKE_VERSION(VARNO_VERSION_MAJOR, VARNO_VERSION_MINOR, VARNO_VERSION_PATCH),
              "one version number");

// Addresses taken in both translation units.
const std::uint32_t* CodesOfThisUnit();
const std::uint32_t* CodesOfTheOtherUnit();

#if defined(VARNO_HEADER_SECOND_UNIT)
// Taking the address needs an object, which a macro or an enumerator would not provide.
const std::uint32_t* CodesOfTheOtherUnit() { return &ErrorCreateFailed; }
#else
const std::uint32_t* CodesOfThisUnit() { return &ErrorCreateFailed; }

int main() {
    using LockEntry = std::uint32_t(VARNO_CALL*)(std::uint32_t, const VarnoChar*, const VarnoChar*, const VarnoChar*,
                                                 const VarnoChar**);
    using UnlockEntry = std::uint32_t(VARNO_CALL*)(std::uint32_t, const VarnoChar*);
    using FenceEntry = std::uint32_t(VARNO_CALL*)(std::uint32_t, const VarnoChar*, std::uint64_t*);
    // The typed pointers fix each signature and calling convention at compile time, and make the
    // linker find each function.
    const LockEntry lock = Lock;
    const UnlockEntry unlock = Unlock;
    const FenceEntry fence = Fence;
    // Check takes and returns the same types as Unlock, so one pointer type serves both.
    const UnlockEntry check = Check;
    std::uint64_t token = 0;
    const VarnoChar* holder = nullptr;
    const char* text = VarnoResultText(VARNO_ERROR_NO_CALLER);
    static_cast<void>(text);
    // Never taken: the program is only linked, not run.
    if (CodesOfThisUnit() == nullptr)
        return static_cast<int>(lock(1, VARNO_TEXT("h"), nullptr, nullptr, &holder) +
                                fence(1, VARNO_TEXT("h"), &token) + check(1, VARNO_TEXT("h")) +
                                unlock(1, VARNO_TEXT("h")));
    // This call is what requires the second unit's definition at link time.
    return CodesOfTheOtherUnit() == nullptr ? 1 : 0;
}
#endif
