/* VARNO: named locks shared by the processes of one user, with the name of
 * the current holder recorded for whoever finds the lock taken.
 *
 * Compiles as C99 or later and as C++11 or later. VARNO_TEXT needs the
 * language's UTF-16 literals (C11, C++11) except on Windows, where it makes
 * wide literals. */
#ifndef VARNO_H
#define VARNO_H

#include <stdint.h>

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

/* VARNO_TEXT("name"): a UTF-16 literal of the right type. */
#if defined(_WIN32)
#define VARNO_TEXT(s) L##s
#elif defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define VARNO_TEXT(s) u##s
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

/* Result codes. Lock and Acquire: LockTaken or LockHeldElsewhere; Unlock: Unlocked; both
 * may return the errors. In C++ typed constants; before C++17, which has no
 * inline variables, each translation unit has a copy of its own. */
#ifdef __cplusplus
#if __cplusplus >= 201703L
#define VARNO_CONSTANT inline constexpr uint32_t
#else
#define VARNO_CONSTANT static constexpr uint32_t
#endif
VARNO_CONSTANT LockTaken = 0x00000000u;
VARNO_CONSTANT LockHeldElsewhere = 0x00000001u;
VARNO_CONSTANT Unlocked = 0x00000000u;
VARNO_CONSTANT ErrorNoCaller = 0x8DC00002u;
VARNO_CONSTANT ErrorCreateFailed = 0x8DC00005u;
VARNO_CONSTANT ErrorStillHeld = 0x8DC00011u;
VARNO_CONSTANT ErrorAbandoned = 0x8DC00012u;
/* The longest holder name, in UTF-16 units, without its terminating zero. */
VARNO_CONSTANT MaxHolderNameUnits = 255u;
#undef VARNO_CONSTANT
#else
#define LockTaken ((uint32_t)0x00000000u)
#define LockHeldElsewhere ((uint32_t)0x00000001u)
#define Unlocked ((uint32_t)0x00000000u)
#define ErrorNoCaller ((uint32_t)0x8DC00002u)
#define ErrorCreateFailed ((uint32_t)0x8DC00005u)
#define ErrorStillHeld ((uint32_t)0x8DC00011u)
#define ErrorAbandoned ((uint32_t)0x8DC00012u)
#define MaxHolderNameUnits 255u
#endif

/* Acquire's waitMs: VARNO_INFINITE waits for as long as the lock is held;
 * Lock waits VARNO_LOCK_WAIT_MS. */
#define VARNO_INFINITE ((uint32_t)0xFFFFFFFFu)
#define VARNO_LOCK_WAIT_MS ((uint32_t)2000u)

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

#ifdef __cplusplus
}
#endif

#endif /* VARNO_H */
