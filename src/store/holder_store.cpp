#include "store/holder_store.h"

#include <algorithm>
#include <atomic>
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

}  // namespace

bool InSessionZero() noexcept {
#if defined(_WIN32)
    // A process never changes session: asked once.
    static constinit std::atomic<int> known{-1};
    int zero = known.load(std::memory_order_relaxed);
    if (zero < 0) {
        zero = platform::CurrentSessionId() == 0 ? 1 : 0;
        known.store(zero, std::memory_order_relaxed);
    }
    return zero == 1;
#else
    return false;
#endif
}

RecordName::RecordName(const Utf16* lockName) noexcept : name_(lockName) {
#if defined(_WIN32)
    constexpr Utf16 kLocal[] = {'L', 'o', 'c', 'a', 'l', '\\', 0};
    std::size_t i = 0;
    while (kLocal[i] != 0 && lockName[i] == kLocal[i]) ++i;
    if (kLocal[i] == 0 && lockName[i] != 0) {
        name_ = lockName + i;
        local_ = true;
    }
    if (!InSessionZero()) return;
    std::size_t length = 0;
    while (name_[length] != 0) ++length;
    if (kSessionZeroPrefixUnits + length >= sizeof prefixed_ / sizeof prefixed_[0]) return;
    std::copy_n(kSessionZeroPrefix, kSessionZeroPrefixUnits, prefixed_);
    std::copy_n(name_, length, prefixed_ + kSessionZeroPrefixUnits);
    name_ = prefixed_;
#endif
}

Status WriteHolderName(const Utf16* givenName, const Utf16* ownerName) noexcept {
    const RecordName record(givenName);
    const Utf16* lockName = record.get();
    ValueData data;
    for (std::uint32_t i = 0; i < kMaxNameUnits && ownerName[i] != 0; ++i) data.units[i] = ownerName[i];
    return OnKey(OpenForWriting, [&](platform::KeyHandle key) {
        return platform::SetKeyValue(key, lockName, platform::kTypeString, &data, kValueBytes);
    });
}

Status RemoveHolderName(const Utf16* givenName) noexcept {
    const RecordName record(givenName);
    const Utf16* lockName = givenName;
    const auto open = [](OpenKey& key) {
        const Status status = platform::OpenUserKey(kKeyPath, platform::KeyAccess::Write, key.out());
        return status;
    };
    // A record an earlier version kept under the prefixed name goes too.
    if (record.local()) {
        OnKey(open, [&](platform::KeyHandle key) { return platform::DeleteKeyValue(key, lockName); });
    }
    lockName = record.get();
    const Status status = OnKey(open, [&](platform::KeyHandle key) { return platform::DeleteKeyValue(key, lockName); });
    // No key, or no value in it: nothing is recorded, as asked.
    if (status == platform::kSuccess || status == platform::kNotFound) return platform::kSuccess;
    // A store that refuses every change (mounted read-only, or a key the
    // user may only read) refuses the removal of a value it does not have
    // either: that removal is done all the same.
    return Recorded(lockName) == platform::kNotFound ? platform::kSuccess : status;
}

bool ReadHolderName(const Utf16* givenName, Utf16* destination) noexcept {
    const RecordName record(givenName);
    const Utf16* lockName = record.get();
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
