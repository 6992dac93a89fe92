// Lock names as file names. Any name either is refused or encodes to one
// file name inside the folder that decodes back to it; any file name either
// is refused or is the one encoding of the name it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/file_names.h"

using varno::platform::Utf16;
using varno::platform::posix::Case;
using varno::platform::posix::DecodeFileName;
using varno::platform::posix::EncodeFileName;
using varno::platform::posix::kFileNameBytes;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckName(const std::uint8_t* data, std::size_t size) {
    Utf16 name[300];
    std::size_t length = 0;
    for (std::size_t i = 0; i + 1 < size && length < 299; i += 2) {
        const auto unit = static_cast<Utf16>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;
        name[length++] = unit;
    }
    name[length] = 0;

    char fileName[kFileNameBytes];
    char folded[kFileNameBytes];
    EncodeFileName(name, Case::Fold, folded);  // must not fail in any other way than refusing
    if (!EncodeFileName(name, Case::Keep, fileName)) return;
    const std::size_t bytes = std::strlen(fileName);
    Require(bytes > 0 && bytes < kFileNameBytes);
    Require(std::strchr(fileName, '/') == nullptr && fileName[0] != '.');
    Utf16 decoded[300];
    Require(DecodeFileName(fileName, decoded, 299) == static_cast<long>(length));
    Require(std::memcmp(decoded, name, length * sizeof(Utf16)) == 0);
}

void CheckFileName(const std::uint8_t* data, std::size_t size) {
    char fileName[kFileNameBytes];
    const std::size_t bytes = size < kFileNameBytes - 1 ? size : kFileNameBytes - 1;
    std::memcpy(fileName, data, bytes);
    fileName[bytes] = 0;
    Utf16 name[300];
    const long length = DecodeFileName(fileName, name, 299);
    if (length < 0) return;
    char again[kFileNameBytes];
    Require(EncodeFileName(name, Case::Keep, again));
    Require(std::strcmp(again, fileName) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        CheckFileName(data + 1, size - 1);
    } else {
        CheckName(data + 1, size - 1);
    }
    return 0;
}
