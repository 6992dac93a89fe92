// The process id on Windows, where no process is a copy of another.
#include <windows.h>

#include <cstdint>

#include "cluster/process.h"

namespace varno::cluster {

std::uint64_t CurrentProcess() noexcept { return ::GetCurrentProcessId(); }

}  // namespace varno::cluster
