// Which process this is, for the state cluster mode keeps per process (its
// lease, its table of held names, its cache of name lookups): a child made
// by fork inherits that state but owns none of it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace varno::cluster {

// Which process this is, by the count of forks that made it: every child of
// fork counts one more than the process it was copied from, so no state a
// process inherited is ever taken for its own. The process id would not do:
// a grandchild may be given the id of an ancestor that has ended, whose
// state it inherited through its parent.
inline std::uint64_t CurrentProcess() noexcept { return platform::ProcessGeneration(); }

// The process id, to spread the processes of one host over the members;
// never to tell processes apart. posix/process_posix.cpp and
// win32/process_win32.cpp implement it.
std::uint64_t ProcessNumber() noexcept;

}  // namespace varno::cluster
