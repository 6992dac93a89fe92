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

Status OpenForWriting(OpenKey& key) noexcept {
    Status status = platform::OpenUserKey(kKeyPath, platform::KeyAccess::Write, key.out());
    if (status != platform::kSuccess) status = platform::CreateUserKey(kKeyPath, key.out());
    return status;
}

// Runs step on the key opened by open; once more on a key opened afresh
// when the one the platform kept open was deleted meanwhile.
template <typename Open, typename Step>
Status OnKey(Open open, Step step) noexcept {
    Status status = platform::kSuccess;
    for (int attempt = 0; attempt < 2; ++attempt) {
        OpenKey key;
        status = open(key);
        if (status != platform::kSuccess) return status;
        status = step(key.get());
        if (status != platform::kKeyDeleted) return status;
    }
    return status;
}

// kSuccess when lockName has a value, kNotFound when it has none (nor a
// key to hold one), else why that could not be found out.
Status Recorded(const Utf16* lockName) noexcept {
    const auto open = [](OpenKey& key) {
        return platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, key.out());
    };
    return OnKey(open, [&](platform::KeyHandle key) {
        ValueData data;
        std::uint32_t size = kValueBytes;
        const Status status = platform::QueryKeyValue(key, lockName, nullptr, &data, &size);
        // A value too large for the buffer is there all the same.
        return status == platform::kSuccess || status == platform::kMoreData ? platform::kSuccess : status;
    });
}

// The value a lock's record is kept under. Windows reads "Local\NAME" as
// NAME, the session's own object, so both are one lock and have one record;
// "Global\NAME" is another object (outside session 0) and keeps its own.
const Utf16* RecordName(const Utf16* lockName) noexcept {
#if defined(_WIN32)
    constexpr Utf16 kLocal[] = {'L', 'o', 'c', 'a', 'l', '\\', 0};
    for (std::size_t i = 0; kLocal[i] != 0; ++i) {
        if (lockName[i] != kLocal[i]) return lockName;
    }
    const Utf16* name = lockName + (sizeof kLocal / sizeof kLocal[0] - 1);
    return name[0] != 0 ? name : lockName;
#else
    return lockName;
#endif
}

}  // namespace

Status WriteHolderName(const Utf16* lockName, const Utf16* ownerName) noexcept {
    lockName = RecordName(lockName);
    ValueData data;
    for (std::uint32_t i = 0; i < kMaxNameUnits && ownerName[i] != 0; ++i) data.units[i] = ownerName[i];
    return OnKey(OpenForWriting, [&](platform::KeyHandle key) {
        return platform::SetKeyValue(key, lockName, platform::kTypeString, &data, kValueBytes);
    });
}

Status RemoveHolderName(const Utf16* lockName) noexcept {
    const auto open = [](OpenKey& key) {
        const Status status = platform::OpenUserKey(kKeyPath, platform::KeyAccess::Write, key.out());
        return status;
    };
    // A record an earlier version kept under the prefixed name goes too.
    if (const Utf16* recordName = RecordName(lockName); recordName != lockName) {
        OnKey(open, [&](platform::KeyHandle key) { return platform::DeleteKeyValue(key, lockName); });
        lockName = recordName;
    }
    const Status status = OnKey(open, [&](platform::KeyHandle key) { return platform::DeleteKeyValue(key, lockName); });
    // No key, or no value in it: nothing is recorded, as asked.
    if (status == platform::kSuccess || status == platform::kNotFound) return platform::kSuccess;
    // A store that refuses every change (mounted read-only, or a key the
    // user may only read) refuses the removal of a value it does not have
    // either: that removal is done all the same.
    return Recorded(lockName) == platform::kNotFound ? platform::kSuccess : status;
}

bool ReadHolderName(const Utf16* lockName, Utf16* destination) noexcept {
    lockName = RecordName(lockName);
    ValueData data;
    bool opened = false;
    const auto open = [&](OpenKey& key) {
        const Status status = platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, key.out());
        opened = status == platform::kSuccess;
        return status;
    };
    // The type is not checked: whatever bytes are stored read as UTF-16 text.
    const Status status = OnKey(open, [&](platform::KeyHandle key) {
        std::uint32_t size = kValueBytes;
        return platform::QueryKeyValue(key, lockName, nullptr, &data, &size);
    });
    if (!opened) return false;
    if (status != platform::kSuccess) {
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
