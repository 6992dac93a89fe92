// Taking a function of a library loaded at run time (Winsock, the security
// and certificate libraries), which cluster mode never imports statically:
// the DLL's static imports stay the system DLLs every build has.
#pragma once

#include <windows.h>

#include <cstring>

namespace varno::cluster {

// GetProcAddress answers with one pointer type for every function; a copy,
// not a cast, gives it the function's own type without a cast warning.
template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
    FARPROC found = ::GetProcAddress(module, name);
    if (found == nullptr) return false;
    std::memcpy(function, &found, sizeof found);
    return true;
}

}  // namespace varno::cluster
