// The process id on Windows, to spread processes, not to tell them apart.
#include <windows.h>

#include <cstdint>

#include "cluster/process.h"

namespace varno::cluster {

std::uint64_t ProcessNumber() noexcept { return ::GetCurrentProcessId(); }

}  // namespace varno::cluster
