// Looking at mutexes and keys without changing them, for tools. Apart from
// the library: the mutex query is ntdll's, which the DLL does not import.
#include <windows.h>

#include "platform/platform.h"

namespace varno::platform {

HKEY ToKey(KeyHandle key) noexcept;

namespace {

constexpr DWORD kMutantQueryState = 0x0001;
constexpr int kMutantBasicInformation = 0;

struct MutantBasicInformation {
    LONG currentCount;  // 1: free; 0 or less: owned, as many times over
    BOOLEAN ownedByCaller;
    BOOLEAN abandonedState;
};

}  // namespace
}  // namespace varno::platform

extern "C" __declspec(dllimport) LONG
    __stdcall NtQueryMutant(HANDLE mutant, int informationClass, void* information, ULONG length, ULONG* returned);

namespace varno::platform {

// Objects of every build share the kernel's namespace.
long NamespaceInUseByAnotherBuild() noexcept { return 0; }

MutexState InspectNamedMutex(const Utf16* name) noexcept {
    HANDLE handle = ::OpenMutexW(SYNCHRONIZE | kMutantQueryState, FALSE, name);
    if (handle == nullptr) return MutexState::Absent;
    MutantBasicInformation info{};
    const LONG status = NtQueryMutant(handle, kMutantBasicInformation, &info, sizeof info, nullptr);
    ::CloseHandle(handle);
    if (status < 0) return MutexState::Absent;
    if (info.abandonedState) return MutexState::Abandoned;
    return info.currentCount > 0 ? MutexState::Free : MutexState::Held;
}

// The registry keeps a last write time per key, none per value.
Status KeyValueChangedAt(KeyHandle key, const Utf16* valueName, std::int64_t* unixSeconds) noexcept {
    const LSTATUS present = ::RegQueryValueExW(ToKey(key), valueName, nullptr, nullptr, nullptr, nullptr);
    if (present != ERROR_SUCCESS) return present;
    FILETIME written{};
    const LSTATUS status = ::RegQueryInfoKeyW(ToKey(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, &written);
    if (status != ERROR_SUCCESS) return status;
    // Ticks of 100 ns since 1601.
    constexpr std::uint64_t kTicksPerSecond = 10000000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
    const std::uint64_t ticks = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
    *unixSeconds = static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
    return kSuccess;
}

Status ListKeyValues(KeyHandle key, ValueVisitor visit, void* context) noexcept {
    for (DWORD index = 0;; ++index) {
        wchar_t name[16384];
        DWORD length = sizeof name / sizeof name[0];
        const LSTATUS status = ::RegEnumValueW(ToKey(key), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return kSuccess;
        if (status != ERROR_SUCCESS) return status;
        if (!visit(context, name)) return kSuccess;
    }
}

}  // namespace varno::platform
