// The whole record, for tools that show it: apart from the library, which
// only ever looks up one lock name.
#pragma once

#include "store/holder_store.h"

namespace varno::store {

// Calls visit with each lock name that has a value and the holder name it
// reads as (by the rules of ReadHolderName), until visit returns false.
// False when the record cannot be read; a missing key is an empty record.
using RecordVisitor = bool (*)(void* context, const Utf16* lockName, const Utf16* holderName);
bool ListHolderNames(RecordVisitor visit, void* context) noexcept;

}  // namespace varno::store
