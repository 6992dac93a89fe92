#include "store/holder_store.h"

#include <algorithm>
#include <cstring>

namespace varno::store {
namespace {

using platform::Status;

using OpenKey = platform::UniqueKey;

// The value's data: the name, its terminating zero, and zero bytes up to
// the fixed size.
struct ValueData {
    Utf16 units[kValueBytes / sizeof(Utf16)]{};
};
static_assert(sizeof(ValueData) == kValueBytes);

}  // namespace

Status WriteHolderName(const Utf16* lockName, const Utf16* ownerName) noexcept {
    OpenKey key;
    Status status = platform::OpenUserKey(kKeyPath, platform::KeyAccess::Write, key.out());
    if (status != platform::kSuccess) {
        status = platform::CreateUserKey(kKeyPath, key.out());
        if (status != platform::kSuccess) return status;
    }
    ValueData data;
    for (std::uint32_t i = 0; i < kMaxNameUnits && ownerName[i] != 0; ++i) data.units[i] = ownerName[i];
    return platform::SetKeyValue(key.get(), lockName, platform::kTypeString, &data, kValueBytes);
}

bool ReadHolderName(const Utf16* lockName, Utf16* destination) noexcept {
    OpenKey key;
    if (platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, key.out()) != platform::kSuccess) {
        return false;
    }
    // The type is not checked: whatever bytes are stored read as UTF-16 text.
    ValueData data;
    std::uint32_t size = kValueBytes;
    if (platform::QueryKeyValue(key.get(), lockName, nullptr, &data, &size) != platform::kSuccess) {
        destination[0] = 0;
        return true;
    }
    std::uint32_t length = 0;
    while (length < kMaxNameUnits && data.units[length] != 0) ++length;
    std::copy_n(data.units, length, destination);
    destination[length] = 0;
    return true;
}

}  // namespace varno::store
