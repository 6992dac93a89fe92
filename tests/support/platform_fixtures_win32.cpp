#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Quenlight\\Common\\VARNO";

}  // namespace

RawValue ReadRawValue(const Text& lockName) {
    RawValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
    DWORD type = 0, size = 0;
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
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot plant the value");
}

// HKEY_CURRENT_USER is pointed at a fresh key of its own for the process.
struct ScopedEmptyStore::Impl {
    HKEY stand = nullptr;
    std::wstring path;
};

ScopedEmptyStore::ScopedEmptyStore() : impl_(std::make_unique<Impl>()) {
    impl_->path = L"SOFTWARE\\VarnoTests\\Empty-" + std::to_wstring(GetCurrentProcessId());
    if (RegCreateKeyExW(HKEY_CURRENT_USER, impl_->path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &impl_->stand,
                        nullptr) != ERROR_SUCCESS ||
        RegOverridePredefKey(HKEY_CURRENT_USER, impl_->stand) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot stand in for the user's hive");
    }
    platform::ForgetUserKeys();  // keys the library keeps open are the real hive's
}

ScopedEmptyStore::~ScopedEmptyStore() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    platform::ForgetUserKeys();
    RegCloseKey(impl_->stand);
    RegDeleteTreeW(HKEY_CURRENT_USER, impl_->path.c_str());
}

struct ForeignObject::Impl {
    HANDLE event = nullptr;
};

ForeignObject::ForeignObject(const Text& lockName) : impl_(std::make_unique<Impl>()) {
    impl_->event = CreateEventW(nullptr, TRUE, FALSE, lockName.c_str());
    if (impl_->event == nullptr) throw std::runtime_error("cannot create the event");
}

ForeignObject::~ForeignObject() { CloseHandle(impl_->event); }

}  // namespace varno::test
