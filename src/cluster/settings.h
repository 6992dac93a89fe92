// Cluster mode's settings (VARNO_CLUSTER, its TLS files, its user...), read
// where a user can set them without touching the program: the environment,
// and on Windows the user's registry. Apart from the sockets, so that code
// which only reads a setting sees nothing of the network.
// posix/settings_posix.cpp and win32/settings_win32.cpp implement it.
#pragma once

#include <cstdio>
#include <string>

namespace varno::cluster {

// A setting of cluster mode (VARNO_CLUSTER, ...): the environment variable
// when set and not empty, else on Windows the user's registry setting of that
// name; empty when neither is.
// The text is UTF-8; on Windows a REG_EXPAND_SZ value has its %NAME%s
// expanded.
std::string Setting(const char* name);

// VARNO_CLUSTER_TTL: the lease's time to live, in whole seconds.
inline constexpr long kDefaultTtlSeconds = 10;
inline constexpr long kMinTtlSeconds = 1;
inline constexpr long kMaxTtlSeconds = 3600;
// The seconds text gives, digits alone in the range above; 0 when it is
// anything else.
inline long ParseTtlSeconds(const std::string& text) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long seconds = std::stol(text);
    return seconds >= kMinTtlSeconds && seconds <= kMaxTtlSeconds ? seconds : 0;
}
#if defined(_WIN32)
// Opens for reading, in binary, the file that a setting names (UTF-8).
std::FILE* OpenSettingFile(const std::string& path);
#endif

}  // namespace varno::cluster
