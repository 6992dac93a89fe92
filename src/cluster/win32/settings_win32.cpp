// Settings on Windows: the environment first, then the user's registry, both
// read as UTF-16 and handed on as UTF-8, so that a path outside the system's
// code page names its file.
#include <windows.h>

#include <cstdio>
#include <string>

#include "cluster/settings.h"

namespace varno::cluster {
namespace {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), bytes, nullptr,
                          nullptr);
    return utf8;
}

// The process's environment, which a client's _putenv and SetEnvironmentVariable
// both change; empty when unset.
std::wstring FromEnvironment(const std::wstring& name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // the size asked for, with its terminating zero
    }
}

// %NAME% in a REG_EXPAND_SZ value, as the system expands its own.
std::wstring Expanded(const std::wstring& text) {
    std::wstring expanded(text.size() + 256, L'\0');
    for (;;) {
        const DWORD length = ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
        if (length == 0) return {};
        if (length <= expanded.size()) {
            expanded.resize(length - 1);  // the count includes the terminating zero
            return expanded;
        }
        expanded.resize(length);
    }
}

std::wstring FromRegistry(const std::wstring& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Quenlight\\Common\\VARNO Cluster", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    wchar_t value[2048];
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    std::wstring result;
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // Stored with or without its terminating zero.
        std::size_t units = size / sizeof(wchar_t);
        while (units > 0 && value[units - 1] == 0) --units;
        result.assign(value, units);
        if (type == REG_EXPAND_SZ) result = Expanded(result);
    }
    ::RegCloseKey(key);
    return result;
}

}  // namespace

// A program whose environment its user cannot set (a service, a program
// started by another) finds the settings in the user's own registry, under a
// key beside the one of the lock names, as string values named as the
// variables are. The environment comes first.
std::string Setting(const char* name) {
    const std::wstring wideName = Wide(name);
    std::wstring value = FromEnvironment(wideName);
    if (value.empty()) value = FromRegistry(wideName);
    return Utf8(value);
}

std::FILE* OpenSettingFile(const std::string& path) {
    const std::wstring wide = Wide(path);
    return wide.empty() ? nullptr : ::_wfopen(wide.c_str(), L"rb");
}

}  // namespace varno::cluster
