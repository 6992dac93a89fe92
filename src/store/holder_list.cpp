/*
 * Walks the record's key and hands each lock name, with the holder name looked up separately for
 * it, to the caller's visitor; also tells when a lock's record changed.
 */
#include "store/holder_list.h"

namespace varno::store {
namespace {

struct Listing {
    RecordVisitor visit;
    void* context;
};

bool VisitValue(void* context, const Utf16* lockName) {
    const Listing& listing = *static_cast<const Listing*>(context);
    // Starts zeroed because ReadHolderName leaves it untouched when it cannot open the key; the
    // visitor then gets an empty name.
    Utf16 holder[kMaxNameUnits + 1]{};
    ReadHolderName(lockName, holder);
    return listing.visit(listing.context, lockName, holder);
}

}  // namespace

bool ListHolderNames(RecordVisitor visit, void* context) noexcept {
    platform::KeyHandle key = nullptr;
    const platform::Status opened = platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, &key);
    if (opened != platform::kSuccess) return opened == platform::kNotFound;
    Listing listing{visit, context};
    // A visitor that stops early still ends in kSuccess, so the result is true.
    const bool listed = platform::ListKeyValues(key, VisitValue, &listing) == platform::kSuccess;
    platform::CloseKey(key);
    return listed;
}

bool RecordChangedAt(const Utf16* lockName, std::int64_t& unixSeconds) noexcept {
    // Gives the key back on every return below.
    platform::UniqueKey key;
    if (platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, key.out()) != platform::kSuccess) return false;
    return platform::KeyValueChangedAt(key.get(), lockName, &unixSeconds) == platform::kSuccess;
}

}  // namespace varno::store
