/*
 * Enumerates the values under the user's key and passes the ones belonging to this process's
 * session to a caller's visitor. ListHolderNames packs visitor and context into a Listing, which
 * VisitValue unpacks for each value; the holder is then read through ReadHolderName, not from the
 * enumerated data.
 */
#include "store/holder_list.h"

namespace varno::store {
namespace {

struct Listing {
    RecordVisitor visit;
    void* context;
};

// The records of this process's session, by their lock names: in session 0
// those under its prefix, in any other those without.
bool VisitValue(void* context, const Utf16* valueName) {
    const Listing& listing = *static_cast<const Listing*>(context);
    // A name shorter than the prefix stops the loop at its terminating zero, which matches no
    // prefix unit.
    std::size_t i = 0;
    while (i < kSessionZeroPrefixUnits && valueName[i] == kSessionZeroPrefix[i]) ++i;
    const bool sessionZero = i == kSessionZeroPrefixUnits;
    if (sessionZero != InSessionZero()) return true;
    // ReadHolderName adds the prefix again in session 0, so "Session 0\A" must be passed on as
    // "A".
    const Utf16* lockName = sessionZero ? valueName + kSessionZeroPrefixUnits : valueName;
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
    const bool listed = platform::ListKeyValues(key, VisitValue, &listing) == platform::kSuccess;
    platform::CloseKey(key);
    return listed;
}

bool RecordChangedAt(const Utf16* lockName, std::int64_t& unixSeconds) noexcept {
    platform::UniqueKey key;
    if (platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, key.out()) != platform::kSuccess) return false;
    // The temporary RecordName lives until the full expression ends, so its buffer outlasts the
    // call.
    return platform::KeyValueChangedAt(key.get(), RecordName(lockName).get(), &unixSeconds) == platform::kSuccess;
}

}  // namespace varno::store
