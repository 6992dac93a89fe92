// A thin pass-through to the Windows API: each operation is the one call the
// library's design names, with the access masks and options it names.
#include "platform/platform.h"

#include <windows.h>

namespace varno::platform {
namespace {

// The platform's own handles stand behind the library's handle types.
MutexHandle FromHandle(HANDLE handle) noexcept { return reinterpret_cast<MutexHandle>(handle); }
HANDLE ToHandle(MutexHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
KeyHandle FromKey(HKEY key) noexcept { return reinterpret_cast<KeyHandle>(key); }

}  // namespace

HKEY ToKey(KeyHandle key) noexcept { return reinterpret_cast<HKEY>(key); }

MutexHandle OpenNamedMutex(const Utf16* name) noexcept {
    return FromHandle(::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name));
}

CreatedMutex CreateNamedMutex(const Utf16* name) noexcept {
    HANDLE handle = ::CreateMutexW(nullptr, TRUE, name);
    const bool existed = handle != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS;
    return {FromHandle(handle), existed};
}

WaitOutcome WaitForMutex(MutexHandle handle, std::uint32_t timeoutMs) noexcept {
    switch (::WaitForSingleObject(ToHandle(handle), timeoutMs)) {
        case WAIT_OBJECT_0:
            return WaitOutcome::Acquired;
        case WAIT_ABANDONED:
            return WaitOutcome::Abandoned;
        case WAIT_TIMEOUT:
            return WaitOutcome::TimedOut;
        default:
            return WaitOutcome::Failed;
    }
}

bool ReleaseMutexOnce(MutexHandle handle) noexcept { return ::ReleaseMutex(ToHandle(handle)) != FALSE; }

void CloseMutex(MutexHandle handle) noexcept { ::CloseHandle(ToHandle(handle)); }

Status OpenUserKey(const char* path, KeyAccess access, KeyHandle* key) noexcept {
    HKEY opened = nullptr;
    const REGSAM sam = access == KeyAccess::Read ? KEY_READ : KEY_WRITE;
    const LSTATUS status = ::RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, sam, &opened);
    *key = FromKey(opened);
    return status;
}

Status CreateUserKey(const char* path, KeyHandle* key) noexcept {
    HKEY created = nullptr;
    const LSTATUS status = ::RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                             nullptr, &created, nullptr);
    *key = FromKey(created);
    return status;
}

Status QueryKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t* type, void* data,
                     std::uint32_t* size) noexcept {
    DWORD stored = *size;
    DWORD storedType = 0;
    const LSTATUS status = ::RegQueryValueExW(ToKey(key), valueName, nullptr, type != nullptr ? &storedType : nullptr,
                                              static_cast<BYTE*>(data), &stored);
    *size = stored;
    if (type != nullptr) *type = storedType;
    return status;
}

Status SetKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t type, const void* data,
                   std::uint32_t size) noexcept {
    return ::RegSetValueExW(ToKey(key), valueName, 0, type, static_cast<const BYTE*>(data), size);
}

void CloseKey(KeyHandle key) noexcept { ::RegCloseKey(ToKey(key)); }

std::uint32_t ProcessGeneration() noexcept { return 0; }

static_assert(sizeof(void*) == sizeof(SRWLOCK));

void LocalMutex::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&word_)); }

void LocalMutex::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&word_)); }

}  // namespace varno::platform
