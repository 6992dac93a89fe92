// Settings on POSIX: the environment only.
#include <cstdlib>
#include <string>

#include "cluster/settings.h"

namespace varno::cluster {

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace varno::cluster
