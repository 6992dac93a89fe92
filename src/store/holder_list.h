// The whole record, for tools that show it: apart from the library, which
// only ever looks up one lock name.
#pragma once

#include <cstdint>

#include "store/holder_store.h"

namespace varno::store {

// Calls visit with each lock name that has a value and the holder name it
// reads as (by the rules of ReadHolderName), until visit returns false.
// False when the record cannot be read; a missing key is an empty record.
using RecordVisitor = bool (*)(void* context, const Utf16* lockName, const Utf16* holderName);
bool ListHolderNames(RecordVisitor visit, void* context) noexcept;

// When the record of lockName last changed, in seconds since 1970 (on
// Windows, when any record did); false when it has none or it cannot be read.
bool RecordChangedAt(const Utf16* lockName, std::int64_t& unixSeconds) noexcept;

}  // namespace varno::store
