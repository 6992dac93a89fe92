/* VARNO: named locks shared by the processes of one user, with the name of
 * the current holder recorded for whoever finds the lock taken. */
#ifndef VARNO_H
#define VARNO_H

#include <stdint.h>

#if defined(_WIN32)
typedef wchar_t VarnoChar; /* one UTF-16 unit */
#elif defined(__cplusplus)
typedef char16_t VarnoChar;
#else
#include <uchar.h>
typedef char16_t VarnoChar;
#endif

/* VARNO_TEXT("name"): a UTF-16 literal of the right type. */
#if defined(_WIN32)
#define VARNO_TEXT(s) L##s
#else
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

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Lock: LockTaken or LockHeldElsewhere; Unlock: Unlocked; both
 * may return the errors. */
#ifdef __cplusplus
inline constexpr uint32_t LockTaken = 0x00000000u;
inline constexpr uint32_t LockHeldElsewhere = 0x00000001u;
inline constexpr uint32_t Unlocked = 0x00000000u;
inline constexpr uint32_t ErrorNoCaller = 0x8DC00002u;
inline constexpr uint32_t ErrorCreateFailed = 0x8DC00005u;
inline constexpr uint32_t ErrorStillHeld = 0x8DC00011u;
inline constexpr uint32_t ErrorAbandoned = 0x8DC00012u;
/* The longest holder name, in UTF-16 units, without its terminating zero. */
inline constexpr uint32_t MaxHolderNameUnits = 255u;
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

/* Takes the lock lockName for the calling thread and records ownerName as its
 * holder, or, when another thread holds it, waits up to two seconds and hands
 * back the recorded holder. *holderName receives the address of a buffer of
 * the module that holds the holder name until the next Lock in the process.
 * caller must be non-zero; reserved is not read. */
VARNO_API uint32_t VARNO_CALL Lock(uint32_t caller, const VarnoChar* lockName, const VarnoChar* ownerName,
                                   const VarnoChar* reserved, const VarnoChar** holderName);

/* Gives up the lock lockName when the calling thread holds it. */
VARNO_API uint32_t VARNO_CALL Unlock(uint32_t caller, const VarnoChar* lockName);

#ifdef __cplusplus
}
#endif

#endif /* VARNO_H */
