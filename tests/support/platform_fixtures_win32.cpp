/*
 * Does this work on Windows with the registry and a named event. Values are read and written below
 * HKEY_CURRENT_USER, which means whichever key StandIn last put in its place. ScopedEmptyStore
 * puts one more key there and later gives back the one before it, so nested scopes must end in
 * reverse order.
 */
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "support/isolation.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Quenlight\\Common\\VARNO";

}  // namespace

// A missing key or value gives found as false and no bytes.
RawValue ReadRawValue(const Text& lockName) {
    RawValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
    DWORD type = 0, size = 0;
    // A null buffer asks for the length alone; the second query then fetches the bytes.
    if (RegQueryValueExW(key, lockName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        value.bytes.resize(size);
        value.found =
            RegQueryValueExW(key, lockName.c_str(), nullptr, &type, value.bytes.data(), &size) == ERROR_SUCCESS;
        value.type = type;
        value.bytes.resize(size);
    }
    RegCloseKey(key);
    return value;
}

void PlantRawValue(const Text& lockName, std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot create the store's key");
    }
    const LSTATUS status =
        RegSetValueExW(key, lockName.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    // Closed before the status is looked at, so the throw does not leak the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot plant the value");
}

// A fresh key below the one standing in for HKEY_CURRENT_USER takes its
// place, for this process and the peers it starts meanwhile.
struct ScopedEmptyStore::Impl {
    std::wstring previous;
    std::wstring path;
};

ScopedEmptyStore::ScopedEmptyStore() : impl_(std::make_unique<Impl>()) {
    static std::atomic<int> counter{0};
    impl_->previous = StandInKey();
    // The process id and counter keep the keys apart. In process 40 the first is
    // SOFTWARE\VarnoTests\Empty-40-0 when no key stands in; a nested one goes below it as
    // Empty-40-1.
    impl_->path = (impl_->previous.empty() ? std::wstring(L"SOFTWARE\\VarnoTests") : impl_->previous) + L"\\Empty-" +
                  std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    StandIn(impl_->path);
    platform::ForgetUserKeys();  // keys the library keeps open are the previous hive's
}

ScopedEmptyStore::~ScopedEmptyStore() {
    // The previous key returns first, then the library's open keys are dropped, and only then is
    // the tree deleted. The path counts from the user's own hive, hence UserHive() and not
    // HKEY_CURRENT_USER.
    StandIn(impl_->previous);
    platform::ForgetUserKeys();
    RegDeleteTreeW(UserHive(), impl_->path.c_str());
}

struct ForeignObject::Impl {
    HANDLE event = nullptr;
};

ForeignObject::ForeignObject(const Text& lockName) : impl_(std::make_unique<Impl>()) {
    // Events and mutexes share one set of names in Windows, so opening or creating a mutex under
    // this name fails while the event exists.
    impl_->event = CreateEventW(nullptr, TRUE, FALSE, lockName.c_str());
    if (impl_->event == nullptr) throw std::runtime_error("cannot create the event");
}

// The system frees the name once the last handle to the event is closed.
ForeignObject::~ForeignObject() { CloseHandle(impl_->event); }

}  // namespace varno::test
