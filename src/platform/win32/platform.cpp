// A thin pass-through to the Windows API: each operation is the one call the
// library's design names, with the access masks and options it names.
#include "platform/platform.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace varno::platform {
namespace {

// The platform's own handles stand behind the library's handle types.
MutexHandle FromHandle(HANDLE handle) noexcept { return reinterpret_cast<MutexHandle>(handle); }
HANDLE ToHandle(MutexHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
KeyHandle FromKey(HKEY key) noexcept { return reinterpret_cast<KeyHandle>(key); }

// Once used, the library stays loaded until the process ends. The thread
// runtime linked into it (the C++ library's threads, mutexes and
// thread-local objects need it) cannot unload cleanly: each load that ends
// in FreeLibrary leaves its per-thread event and thread handle behind, and
// the C++ library its emergency exception arena; the keys kept open below
// would go the same way. Pinned at the first call that uses the system's
// objects, never in the entry routine, whose loader lock forbids it; a
// program that links the library in pins itself, which is harmless.
void StayLoaded() noexcept {
    static constinit std::atomic<bool> pinned{false};
    if (pinned.load(std::memory_order_relaxed)) return;
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&StayLoaded), &self);
    pinned.store(true, std::memory_order_relaxed);
}

}  // namespace

HKEY ToKey(KeyHandle key) noexcept { return reinterpret_cast<HKEY>(key); }

MutexHandle OpenNamedMutex(const Utf16* name) noexcept {
    StayLoaded();
    return FromHandle(::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name));
}

CreatedMutex CreateNamedMutex(const Utf16* name) noexcept {
    StayLoaded();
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

namespace {

// Keys opened for the store are kept open between calls: opening a key is a
// round trip to the registry each time, and so is closing it. An entry
// counts the calls using its handle; a retired one (its key was deleted, or
// the hive was pointed elsewhere) is closed when the last of them is done.
struct KeptKey {
    HKEY key = nullptr;  // null: the entry is free
    KeyAccess access = KeyAccess::Read;
    char path[128]{};
    int users = 0;
    bool current = false;
};

constinit KeptKey keptKeys[8];
constinit LocalMutex keptKeysGuard;

void CloseIfUnused(KeptKey& kept) noexcept {
    if (kept.current || kept.users > 0) return;
    ::RegCloseKey(kept.key);
    kept.key = nullptr;
}

// A key handed out as kept is retired once the registry says it is gone.
Status Checked(KeyHandle handle, LSTATUS status) noexcept {
    if (status != ERROR_KEY_DELETED) return status;
    std::lock_guard hold(keptKeysGuard);
    for (KeptKey& kept : keptKeys) {
        if (kept.key == ToKey(handle)) kept.current = false;
    }
    return status;
}

bool FindKept(const char* path, KeyAccess access, KeyHandle* key) noexcept {
    std::lock_guard hold(keptKeysGuard);
    for (KeptKey& kept : keptKeys) {
        if (kept.key != nullptr && kept.current && kept.access == access && std::strcmp(kept.path, path) == 0) {
            ++kept.users;
            *key = FromKey(kept.key);
            return true;
        }
    }
    return false;
}

void Keep(const char* path, KeyAccess access, HKEY opened) noexcept {
    if (std::strlen(path) >= sizeof keptKeys[0].path) return;
    std::lock_guard hold(keptKeysGuard);
    for (const KeptKey& kept : keptKeys) {
        if (kept.key != nullptr && kept.current && kept.access == access && std::strcmp(kept.path, path) == 0) return;
    }
    for (KeptKey& kept : keptKeys) {
        if (kept.key == nullptr) {
            kept.key = opened;
            kept.access = access;
            std::strcpy(kept.path, path);
            kept.users = 1;
            kept.current = true;
            return;
        }
    }
}

}  // namespace

Status OpenUserKey(const char* path, KeyAccess access, KeyHandle* key) noexcept {
    StayLoaded();
    if (FindKept(path, access, key)) return ERROR_SUCCESS;
    HKEY opened = nullptr;
    const REGSAM sam = access == KeyAccess::Read ? KEY_READ : KEY_WRITE;
    const LSTATUS status = ::RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, sam, &opened);
    if (status == ERROR_SUCCESS) Keep(path, access, opened);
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
    return Checked(key, status);
}

Status SetKeyValue(KeyHandle key, const Utf16* valueName, std::uint32_t type, const void* data,
                   std::uint32_t size) noexcept {
    return Checked(key, ::RegSetValueExW(ToKey(key), valueName, 0, type, static_cast<const BYTE*>(data), size));
}

Status DeleteKeyValue(KeyHandle key, const Utf16* valueName) noexcept {
    return Checked(key, ::RegDeleteValueW(ToKey(key), valueName));
}

void CloseKey(KeyHandle key) noexcept {
    {
        std::lock_guard hold(keptKeysGuard);
        for (KeptKey& kept : keptKeys) {
            if (kept.key != nullptr && kept.key == ToKey(key)) {
                --kept.users;
                CloseIfUnused(kept);
                return;
            }
        }
    }
    ::RegCloseKey(ToKey(key));
}

void ForgetUserKeys() noexcept {
    std::lock_guard hold(keptKeysGuard);
    for (KeptKey& kept : keptKeys) {
        if (kept.key == nullptr) continue;
        kept.current = false;
        CloseIfUnused(kept);
    }
}

std::uint32_t CurrentThreadId() noexcept { return ::GetCurrentThreadId(); }

std::uint32_t CurrentSessionId() noexcept {
    DWORD session = 0;
    return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : 0;
}

std::uint32_t ProcessGeneration() noexcept { return 0; }

void WatchForks(const ForkSteps& /*steps*/, void* /*context*/) noexcept {}

namespace {
std::atomic<ContextStep> threadEnd{nullptr};
std::atomic<void*> threadEndContext{nullptr};
}  // namespace

// The DLL's entry routine reports every thread's end, watched or not; a
// program that links the library in has none, and its threads' slots stay.
void WatchThreadEnd(ContextStep ending, void* context) noexcept {
    ContextStep none = nullptr;
    if (threadEnd.load(std::memory_order_acquire) != nullptr) return;
    threadEndContext.store(context, std::memory_order_release);
    threadEnd.compare_exchange_strong(none, ending, std::memory_order_acq_rel);
}

void ThreadEnding() noexcept {
    if (const ContextStep ending = threadEnd.load(std::memory_order_acquire)) {
        ending(threadEndContext.load(std::memory_order_acquire));
    }
}

// A real handle, duplicated from the pseudo-handle, with only the right to
// wait on it: signalled once the thread has ended, by any means.
ThreadHandle KeepCurrentThread() noexcept {
    HANDLE thread = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, SYNCHRONIZE,
                           FALSE, 0)) {
        return nullptr;
    }
    return reinterpret_cast<ThreadHandle>(thread);
}

bool ThreadEnded(ThreadHandle thread) noexcept {
    return thread != nullptr && ::WaitForSingleObject(reinterpret_cast<HANDLE>(thread), 0) == WAIT_OBJECT_0;
}

void CloseThread(ThreadHandle thread) noexcept {
    if (thread != nullptr) ::CloseHandle(reinterpret_cast<HANDLE>(thread));
}

static_assert(sizeof(void*) == sizeof(SRWLOCK));

void LocalMutex::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&word_)); }

void LocalMutex::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&word_)); }

}  // namespace varno::platform
