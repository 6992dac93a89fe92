// The process id on POSIX, to spread processes, not to tell them apart.
#include <unistd.h>

#include <cstdint>

#include "cluster/process.h"

namespace varno::cluster {

std::uint64_t ProcessNumber() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace varno::cluster
