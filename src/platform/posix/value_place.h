// Where a value of the posix key store lives: a file named by the value's
// name upper-cased and encoded, so names compare without regard to case, as
// the registry's do; or, for a name whose encoding is too long for a file
// name, one of a few files named by a hash of that encoding, the name kept
// inside the file telling colliding ones apart.
//
// Divisions: the place of a name; finding its file; putting a whole new
// file in place.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/fd.h"
#include "platform/posix/file_names.h"
#include "platform/posix/value_file.h"

namespace varno::platform::posix {

// --- The place of a name ------------------------------------------------------

inline constexpr int kProbes = 8;  // files tried for names that share a hash

// Where a value lives: its encoded name, or for a name too long for that,
// kProbes candidates sharing one hash.
struct ValuePlace {
    bool hashed = false;
    char fileName[kFileNameBytes]{};
    std::uint64_t hash = 0;

    void Candidate(int probe, char (&out)[kFileNameBytes]) const noexcept {
        snprintf(out, sizeof out, "%%~%016llx-%d", static_cast<unsigned long long>(hash), probe);
    }
};

// False when the name is empty, too long for a value's, or cannot be encoded.
bool PlaceOf(const Utf16* valueName, std::size_t units, ValuePlace& place) noexcept;

// --- Finding its file -------------------------------------------------------------

// The value's file opened, with its newest whole copy.
struct Found {
    Fd file;
    struct stat opened {};
    ValueFile reader;
    bool whole = false;  // the file holds a whole copy
    CopyHeader header{};
    off_t offset = 0;
};

// Opens the value's file into found: for a hashed name the candidate
// holding that name, else the file of its name. -1 with errno ENOENT when
// the value is missing; fileName then holds the first name free for it
// (empty when none is).
int FindValue(int folder, const ValuePlace& place, const Utf16* valueName, std::size_t units, int flags, Found& found,
              char (&fileName)[kFileNameBytes]) noexcept;

// --- Putting a whole new file in place ----------------------------------------

// A whole new file holding the record, put in place of fileName: 0, or the
// errno of the step that failed.
int Replace(int folder, const char* fileName, Record& record) noexcept;

}  // namespace varno::platform::posix
