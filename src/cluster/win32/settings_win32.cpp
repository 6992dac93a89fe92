// Settings on Windows: the environment first, then the user's registry.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "cluster/settings.h"

namespace varno::cluster {

// A program whose environment its user cannot set (a service, a program
// started by another) finds the settings in the user's own registry, under a
// key beside the one of the lock names, as string values named as the
// variables are. The environment comes first.
std::string Setting(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != 0) return value;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Quenlight\\Common\\VARNO Cluster", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    char value[1024];
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    std::string result;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size < sizeof value) {
        value[size] = 0;
        result = value;
    }
    ::RegCloseKey(key);
    return result;
}

}  // namespace varno::cluster
