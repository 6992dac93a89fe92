// Stored values of any type, size and content, and value files of any bytes
// at all, as another program or a damaged disk could leave them: the holder
// name read back follows the store's rules and never runs past its buffer.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/file_names.h"
#include "store/holder_store.h"

namespace {

using varno::platform::Utf16;
namespace store = varno::store;
namespace platform = varno::platform;

constexpr Utf16 kLockName[] = u"fuzzed-lock";

void Require(bool condition) {
    if (!condition) std::abort();
}

const std::string& StoreFolder() {
    static const std::string folder = [] {
        std::string home = "/tmp/varno-fuzz-XXXXXX";
        Require(mkdtemp(home.data()) != nullptr);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        platform::KeyHandle key = nullptr;
        Require(platform::CreateUserKey(store::kKeyPath, &key) == platform::kSuccess);
        platform::CloseKey(key);
        return home + "/Quenlight/Common/VARNO";
    }();
    return folder;
}

// The holder name the rules give for these stored bytes: over 512 bytes
// read as empty; else the units up to the first zero, at most 255 of them,
// an odd last byte being a unit of its own.
std::u16string Expected(const std::uint8_t* data, std::size_t size) {
    if (size > store::kValueBytes) return u"";
    std::u16string name;
    for (std::size_t i = 0; i < size && name.size() < store::kMaxNameUnits; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (i + 1 < size ? data[i + 1] : 0) << 8);
        if (unit == 0) break;
        name.push_back(unit);
    }
    return name;
}

std::u16string ReadBack() {
    Utf16 holder[store::kMaxNameUnits + 2];
    holder[store::kMaxNameUnits + 1] = 0x7777;  // past the end: must stay untouched
    holder[0] = 0;
    Require(store::ReadHolderName(kLockName, holder));
    Require(holder[store::kMaxNameUnits + 1] == 0x7777);
    std::size_t length = 0;
    while (length <= store::kMaxNameUnits && holder[length] != 0) ++length;
    Require(length <= store::kMaxNameUnits);
    return std::u16string(holder, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = StoreFolder();
    if (size < 1) return 0;
    if (data[0] & 1) {
        // A value as the platform stores it: any type, any size.
        std::uint32_t type = 0;
        const std::size_t head = size < 5 ? size : 5;
        std::memcpy(&type, data + 1, head - 1);
        platform::KeyHandle key = nullptr;
        Require(platform::OpenUserKey(store::kKeyPath, platform::KeyAccess::Write, &key) == platform::kSuccess);
        Require(platform::SetKeyValue(key, kLockName, type, data + head, static_cast<std::uint32_t>(size - head)) ==
                platform::kSuccess);
        platform::CloseKey(key);
        Require(ReadBack() == Expected(data + head, size - head));
    } else {
        // The value's file itself, whatever bytes it holds.
        char fileName[varno::platform::posix::kFileNameBytes];
        Require(varno::platform::posix::EncodeFileName(kLockName, varno::platform::posix::Case::Fold, fileName));
        const std::string path = folder + "/" + fileName;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Require(fd >= 0);
        Require(::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1));
        ::close(fd);
        ReadBack();
    }
    return 0;
}
