// The process id on POSIX, which fork changes in the child.
#include <unistd.h>

#include <cstdint>

#include "cluster/process.h"

namespace varno::cluster {

std::uint64_t CurrentProcess() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace varno::cluster
