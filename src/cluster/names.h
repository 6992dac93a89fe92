// Lock names and owner names as the bytes of etcd keys and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varno.h"

namespace varno::cluster {

using Utf16 = VarnoChar;
using Units = std::basic_string<Utf16>;

// Printable ASCII other than '/' and '%' stands for itself; every other unit
// (a control character, '/', an unpaired surrogate, anything past ASCII) is
// %XXXX. The result never holds '/', so a name cannot reach another name's
// keys or outside the prefix, and it decodes back to the very same units.
std::string EncodeUnits(const Utf16* units, std::size_t length);
bool DecodeUnits(std::string_view text, Units* units);

// The name with letters upper-cased, so that the holder record is found
// without regard to case: every letter of the Basic Multilingual Plane by
// Unicode's simple mapping (common/case_fold.h), as the key store's file
// names fold.
Units FoldCase(const Utf16* units, std::size_t length);

// Where things live under a prefix such as "varno/".
struct KeySpace {
    std::string prefix;
    // <prefix>lock/<name>/ : one key per contending process
    std::string LockFolder(const Utf16* name, std::size_t length) const;
    // <prefix>holder/<case-folded name>
    std::string RecordKey(const Utf16* name, std::size_t length) const;
    // Where a record of name written by a build that folded ASCII, Latin-1,
    // Greek and Cyrillic letters alone is; empty when that is RecordKey.
    std::string EarlierRecordKey(const Utf16* name, std::size_t length) const;
    std::string RecordFolder() const { return prefix + "holder/"; }
};

// The key space VARNO_CLUSTER_PREFIX names, "varno/" when it is unset; a
// prefix that does not end in '/' is given one.
KeySpace KeySpaceOfEnvironment();

// The first key after every key that starts with folder: a range's end.
std::string FolderEnd(std::string folder);

}  // namespace varno::cluster
