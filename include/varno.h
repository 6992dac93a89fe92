/* VARNO: named locks shared by the processes of one user, with the name of
 * the current holder recorded for whoever finds the lock taken.
 *
 * Compiles as C99 or later and as C++11 or later. VARNO_TEXT needs the
 * language's UTF-16 literals (C11, C++11) except on Windows, where it makes
 * wide literals; under C99 elsewhere, using it stops the compiler with a
 * message that says so.
 *
 * Every name this header defines begins with VARNO_ or Varno, but for the
 * five functions (Lock, Unlock, Acquire, Fence, Check) and the result codes' short
 * names (LockTaken, Unlocked, ErrorCreateFailed, ...), which the design
 * gives them. A program whose own names clash with those short names
 * defines VARNO_NO_SHORT_NAMES before including this header and uses the
 * prefixed ones (VARNO_LOCK_TAKEN, VARNO_UNLOCKED, ...). */
#ifndef VARNO_H
#define VARNO_H

#include <stdint.h>

/* The release this header is of (the top-level VERSION file; a test keeps
 * them the same). */
#define VARNO_VERSION_MAJOR 1
#define VARNO_VERSION_MINOR 0
#define VARNO_VERSION_PATCH 0
/* One number to compare: VARNO_VERSION_NUMBER >= VARNO_MAKE_VERSION(1, 1, 0). */
#define VARNO_MAKE_VERSION(major, minor, patch) ((major)*1000000L + (minor)*1000L + (patch))
#define VARNO_VERSION_NUMBER VARNO_MAKE_VERSION(VARNO_VERSION_MAJOR, VARNO_VERSION_MINOR, VARNO_VERSION_PATCH)

#if defined(_WIN32)
#ifndef __cplusplus
#include <stddef.h> /* wchar_t */
#endif
typedef wchar_t VarnoChar; /* one UTF-16 unit */
#elif defined(__cplusplus)
typedef char16_t VarnoChar;
#else
/* C11 defines char16_t (in <uchar.h>) as this very type, so u"" literals
 * fit it; C99 has no <uchar.h>, and the type is the same either way. */
typedef uint_least16_t VarnoChar;
#endif

/* VARNO_TEXT("name"): a UTF-16 literal of the right type. C99 has no
 * UTF-16 literals: there a use stops the compiler (GCC's and Clang's error
 * pragma, and an undeclared name for any other) with what to do instead. */
#if defined(_WIN32)
#define VARNO_TEXT(s) L##s
#elif defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define VARNO_TEXT(s) u##s
#else
/* clang-format off */
#define VARNO_TEXT(s) (_Pragma("GCC error \"VARNO_TEXT needs C11 or later (UTF-16 literals): use -std=c11, or an array of VarnoChar\"") VARNO_TEXT_needs_C11_or_later)
/* clang-format on */
#endif

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define VARNO_CALL __stdcall
#else
#define VARNO_CALL
#endif

#if defined(VARNO_BUILDING)
#if defined(_WIN32)
#define VARNO_API
#else
#define VARNO_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define VARNO_API __declspec(dllimport)
#else
#define VARNO_API
#endif

/* A uint32_t constant; in C++ without a C-style cast, which
 * -Wold-style-cast would report in the includer's code. */
#ifdef __cplusplus
#define VARNO_UINT32(value) (uint32_t{value})
#else
#define VARNO_UINT32(value) ((uint32_t)(value))
#endif

/* Result codes. Lock and Acquire: VARNO_LOCK_TAKEN or
 * VARNO_LOCK_HELD_ELSEWHERE; Unlock: VARNO_UNLOCKED; both may return the
 * errors. Fence and Check (since 1.1): VARNO_LOCK_HELD, or
 * VARNO_ERROR_NOT_HELD, VARNO_ERROR_LOCK_LOST, VARNO_ERROR_NO_TOKEN (Fence,
 * locally), VARNO_ERROR_NOT_KNOWN (Check, in cluster mode) or
 * VARNO_ERROR_NO_CALLER. */
#define VARNO_LOCK_TAKEN VARNO_UINT32(0x00000000u)
#define VARNO_LOCK_HELD_ELSEWHERE VARNO_UINT32(0x00000001u)
#define VARNO_UNLOCKED VARNO_UINT32(0x00000000u)
#define VARNO_LOCK_HELD VARNO_UINT32(0x00000000u)
#define VARNO_ERROR_NO_CALLER VARNO_UINT32(0x8DC00002u)
#define VARNO_ERROR_CREATE_FAILED VARNO_UINT32(0x8DC00005u)
#define VARNO_ERROR_STILL_HELD VARNO_UINT32(0x8DC00011u)
#define VARNO_ERROR_ABANDONED VARNO_UINT32(0x8DC00012u)
#define VARNO_ERROR_NOT_HELD VARNO_UINT32(0x8DC00013u)
#define VARNO_ERROR_LOCK_LOST VARNO_UINT32(0x8DC00014u)
#define VARNO_ERROR_NO_TOKEN VARNO_UINT32(0x8DC00015u)
#define VARNO_ERROR_NOT_KNOWN VARNO_UINT32(0x8DC00016u)
/* The longest holder name, in UTF-16 units, without its terminating zero. */
#define VARNO_MAX_HOLDER_NAME_UNITS 255u

/* The design's short names. In C++ typed constants; before C++17, which has
 * no inline variables, each translation unit has a copy of its own. */
#if !defined(VARNO_NO_SHORT_NAMES)
#ifdef __cplusplus
#if __cplusplus >= 201703L
#define VARNO_CONSTANT inline constexpr uint32_t
#else
#define VARNO_CONSTANT static constexpr uint32_t
#endif
VARNO_CONSTANT LockTaken = VARNO_LOCK_TAKEN;
VARNO_CONSTANT LockHeldElsewhere = VARNO_LOCK_HELD_ELSEWHERE;
VARNO_CONSTANT Unlocked = VARNO_UNLOCKED;
VARNO_CONSTANT LockHeld = VARNO_LOCK_HELD;
VARNO_CONSTANT ErrorNoCaller = VARNO_ERROR_NO_CALLER;
VARNO_CONSTANT ErrorCreateFailed = VARNO_ERROR_CREATE_FAILED;
VARNO_CONSTANT ErrorStillHeld = VARNO_ERROR_STILL_HELD;
VARNO_CONSTANT ErrorAbandoned = VARNO_ERROR_ABANDONED;
VARNO_CONSTANT ErrorNotHeld = VARNO_ERROR_NOT_HELD;
VARNO_CONSTANT ErrorLockLost = VARNO_ERROR_LOCK_LOST;
VARNO_CONSTANT ErrorNoToken = VARNO_ERROR_NO_TOKEN;
VARNO_CONSTANT ErrorNotKnown = VARNO_ERROR_NOT_KNOWN;
VARNO_CONSTANT MaxHolderNameUnits = VARNO_MAX_HOLDER_NAME_UNITS;
#undef VARNO_CONSTANT
#else
#define LockTaken VARNO_LOCK_TAKEN
#define LockHeldElsewhere VARNO_LOCK_HELD_ELSEWHERE
#define Unlocked VARNO_UNLOCKED
#define LockHeld VARNO_LOCK_HELD
#define ErrorNoCaller VARNO_ERROR_NO_CALLER
#define ErrorCreateFailed VARNO_ERROR_CREATE_FAILED
#define ErrorStillHeld VARNO_ERROR_STILL_HELD
#define ErrorAbandoned VARNO_ERROR_ABANDONED
#define ErrorNotHeld VARNO_ERROR_NOT_HELD
#define ErrorLockLost VARNO_ERROR_LOCK_LOST
#define ErrorNoToken VARNO_ERROR_NO_TOKEN
#define ErrorNotKnown VARNO_ERROR_NOT_KNOWN
#define MaxHolderNameUnits VARNO_MAX_HOLDER_NAME_UNITS
#endif
#endif

/* Acquire's waitMs: VARNO_INFINITE waits for as long as the lock is held;
 * Lock waits VARNO_LOCK_WAIT_MS. */
#define VARNO_INFINITE VARNO_UINT32(0xFFFFFFFFu)
#define VARNO_LOCK_WAIT_MS VARNO_UINT32(2000u)

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the lock lockName for the calling thread and records ownerName as its
 * holder, or, when another thread holds it, waits up to two seconds and hands
 * back the recorded holder. *holderName receives the address of a buffer of
 * the module that holds the holder name until the next Lock in the process.
 * caller must be non-zero; reserved is not read. */
VARNO_API uint32_t VARNO_CALL Lock(uint32_t caller, const VarnoChar* lockName, const VarnoChar* ownerName,
                                   const VarnoChar* reserved, const VarnoChar** holderName);

/* Lock with a wait of the caller's choosing: waitMs milliseconds for another
 * thread to give the lock up, 0 to answer at once, VARNO_INFINITE to wait
 * for as long as it is held. Lock is Acquire with VARNO_LOCK_WAIT_MS. */
VARNO_API uint32_t VARNO_CALL Acquire(uint32_t caller, const VarnoChar* lockName, const VarnoChar* ownerName,
                                      const VarnoChar* reserved, const VarnoChar** holderName, uint32_t waitMs);

/* Gives up the lock lockName when the calling thread holds it. */
VARNO_API uint32_t VARNO_CALL Unlock(uint32_t caller, const VarnoChar* lockName);

/* Since 1.1. The fencing token of the calling thread's hold on lockName,
 * into *token (0 unless VARNO_LOCK_HELD; token may be null): in cluster
 * mode a number that every new holder of the name gets larger than any
 * before it, for the resource to refuse a holder that has lost the lock
 * without knowing. Answered from what the process knows, with no round
 * trip (Check asks the cluster). VARNO_ERROR_NOT_HELD when the calling
 * thread does not hold lockName, VARNO_ERROR_LOCK_LOST when it took it and
 * lost it since; a local lock, which its thread cannot lose while it
 * lives, has no token: VARNO_ERROR_NO_TOKEN while it is held. */
VARNO_API uint32_t VARNO_CALL Fence(uint32_t caller, const VarnoChar* lockName, uint64_t* token);

/* Since 1.1. Whether the calling thread still holds lockName, which it
 * took: VARNO_LOCK_HELD; VARNO_ERROR_LOCK_LOST once the lock is lost (in
 * cluster mode: its lease ran out, say while the process was stalled, or
 * its key was taken out; another may hold it now, and the caller's Unlock
 * still ends it); VARNO_ERROR_NOT_HELD when the calling thread does not
 * hold it. In cluster mode it asks the cluster, within two seconds, and
 * answers VARNO_ERROR_NOT_KNOWN when no answer came; locally it asks the
 * mutex alone, at once. */
VARNO_API uint32_t VARNO_CALL Check(uint32_t caller, const VarnoChar* lockName);

/* What a result code means, in English, for a message or a log; "an
 * unknown result code" for a code this header does not know. 0 is
 * VARNO_LOCK_TAKEN, VARNO_UNLOCKED and VARNO_LOCK_HELD: its text names all
 * three. Defined here, inline, so that it is not one more export of the
 * library. */
#ifdef __cplusplus
#define VARNO_INLINE inline
#else
#define VARNO_INLINE static inline
#endif
VARNO_INLINE const char* VarnoResultText(uint32_t code) {
    switch (code) {
        case VARNO_LOCK_TAKEN: /* and VARNO_UNLOCKED, VARNO_LOCK_HELD */
            return "success (Lock: the calling thread holds the lock; Unlock: the lock is given up; "
                   "Fence, Check: the calling thread still holds the lock)";
        case VARNO_LOCK_HELD_ELSEWHERE:
            return "another thread holds the lock; holderName is its recorded holder";
        case VARNO_ERROR_NO_CALLER:
            return "no caller was given (caller is 0)";
        case VARNO_ERROR_CREATE_FAILED:
            return "the lock could not be made or kept: a bad lock name, a name used by another kind of object, "
                   "too many locks held, or a refused namespace";
        case VARNO_ERROR_STILL_HELD:
            return "another thread holds the lock, which Unlock cannot give up";
        case VARNO_ERROR_ABANDONED:
            return "the holder's thread ended without unlocking; the lock is now free";
        case VARNO_ERROR_NOT_HELD:
            return "the calling thread does not hold the lock";
        case VARNO_ERROR_LOCK_LOST:
            return "the lock was lost (its lease ended or its key was taken out); another may hold it now";
        case VARNO_ERROR_NO_TOKEN:
            return "the lock is held, but local locks have no fencing token (cluster mode only)";
        case VARNO_ERROR_NOT_KNOWN:
            return "whether the lock is still held is not known: the cluster did not answer";
        default:
            return "an unknown result code";
    }
}
#undef VARNO_INLINE

#ifdef __cplusplus
}
#endif

#endif /* VARNO_H */
