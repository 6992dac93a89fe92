// What the lock rules and the two backends below them say to each other.
// lock.cpp holds the rules every Lock and Unlock keeps (the caller, the
// name, the owner name's cut, the holder name handed back, the two-second
// wait) and hands each call to one backend with a two-case switch:
//   local_backend.cpp  over platform/ and store/: a named mutex per lock
//                      name, whose ownership by thread, recursion and wait
//                      are the platform's, and HeldLocks for its handles;
//   held_names.cpp     over cluster/ (etcd and its lease), whose key per
//                      lock name is the whole process's: HeldNames adds
//                      ownership by thread, recursion, the wait of the
//                      process's other threads and the held-lock limit.
// Each backend takes and records, gives up, reads the holder, unlocks a
// lock the calling thread does not hold, and tells whether the calling
// thread still holds one, in these words.
#pragma once

namespace varno::lock {

// Taking a lock came to this: the calling thread holds it and its owner
// name is recorded; another holds it (past the wait) and its recorded name
// was read; or the lock could not be made, kept or recorded.
enum class Took { Taken, HeldElsewhere, Failed };

// Unlock came to this: the calling thread's lock is given up (Released),
// or there was nothing to give up (NothingHeld); an ended holder's lock was
// found and is free now (Abandoned); another thread holds it past the wait
// (StillHeld); the backend could not tell (Failed).
enum class Gave { Released, NothingHeld, Abandoned, StillHeld, Failed };

// A lock the calling thread took, asked after before its Unlock: still
// held; lost (the cluster let it go: another may hold it now, and only
// Unlock forgets it); not the calling thread's (never taken, given up, or
// another thread's); or not known (the cluster did not answer).
enum class Holds { Held, Lost, NotHeld, Unknown };

}  // namespace varno::lock
