// Which process this is, for the state cluster mode keeps per process (its
// lease, its table of held names): a child made by fork inherits that state
// but owns none of it, and tells so by a process id of its own.
// posix/process_posix.cpp and win32/process_win32.cpp implement it.
#pragma once

#include <cstdint>

namespace varno::cluster {

// Which process this is: a child made by fork is another.
std::uint64_t CurrentProcess() noexcept;

}  // namespace varno::cluster
