// Value names as file names. Any name either is refused (too long for one
// file name) or encodes to one file name inside the folder; names that
// differ only in the case of ASCII letters share it, and names that differ
// otherwise do not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/file_names.h"

using varno::platform::Utf16;
using varno::platform::posix::Case;
using varno::platform::posix::EncodeFileName;
using varno::platform::posix::kFileNameBytes;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool Encode(const Utf16* name, char (&fileName)[kFileNameBytes]) {
    if (!EncodeFileName(name, Case::Fold, fileName)) return false;
    const std::size_t bytes = std::strlen(fileName);
    Require(bytes > 0 && bytes < kFileNameBytes);
    Require(std::strchr(fileName, '/') == nullptr && fileName[0] != '.');
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Utf16 name[300];
    std::size_t length = 0;
    for (std::size_t i = 0; i + 1 < size && length < 297; i += 2) {
        const auto unit = static_cast<Utf16>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;
        name[length++] = unit;
    }
    name[length] = 0;

    char fileName[kFileNameBytes];
    if (!Encode(name, fileName)) return 0;

    Utf16 swapped[300];
    for (std::size_t i = 0; i <= length; ++i) {
        const Utf16 unit = name[i];
        swapped[i] = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ? unit ^ 0x20 : unit;
    }
    char again[kFileNameBytes];
    Require(Encode(swapped, again) && std::strcmp(again, fileName) == 0);

    // One more unit, a digit: no case to fold, so the two names stay apart.
    name[length + 1] = 0;
    name[length] = u'0';
    char zero[kFileNameBytes];
    const bool zeroFits = Encode(name, zero);
    name[length] = u'1';
    char one[kFileNameBytes];
    const bool oneFits = Encode(name, one);
    if (zeroFits && oneFits) Require(std::strcmp(zero, one) != 0);
    return 0;
}
