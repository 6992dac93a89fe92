// The tool's exit statuses, the one place they are written down: its
// commands use them and its test reads them from here.
#pragma once

namespace varno::tool {

inline constexpr int kExitSuccess = 0;    // status: the lock is free
inline constexpr int kExitHeld = 1;       // run, hold (by default), status, wait: another holds the lock
inline constexpr int kExitNoHolder = 2;   // holder: nothing is recorded; release: no holder of hold keeps the lock
inline constexpr int kExitAbandoned = 3;  // status: the holder ended without giving the lock up
inline constexpr int kExitUsage = 64;
inline constexpr int kExitUnavailable = 69;  // hold and release on Windows
inline constexpr int kExitInternal = 70;     // the library refused, or the record or namespace cannot be read
// run: the lock was lost while the command ran, and the command ended;
// release: it was lost while hold kept it.
inline constexpr int kExitLockLost = 75;
inline constexpr int kExitCannotRun = 126;
inline constexpr int kExitNotFound = 127;
// run: the command ended by signal N is 128 + N, and so is a wait that
// signal N ended.
inline constexpr int kExitSignalBase = 128;

}  // namespace varno::tool
