// Stored values of any type, size and content, value files of any bytes at
// all, and value files damaged after two writes, as another program or a
// damaged disk could leave them: the holder name read back follows the
// store's rules, never runs past its buffer, and from a damaged file is one
// of the two written or none.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The run's own store, removed when the fuzzer exits (libFuzzer ends a
// bounded run through exit, which runs this).
std::string& RunFolder() {
    static std::string home;
    return home;
}

void RemoveRunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(RunFolder(), ignored);
}

const std::string& StoreFolder() {
    static const std::string folder = [] {
        const char* temporary = std::getenv("TMPDIR");
        std::string& home = RunFolder();
        home = std::string(temporary != nullptr && *temporary != 0 ? temporary : "/tmp") + "/varno-fuzz-XXXXXX";
        Require(mkdtemp(home.data()) != nullptr);
        std::atexit(RemoveRunFolder);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        unsetenv("VARNO_NAMESPACE");  // the plain store, in the folder just made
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

void Set(const std::uint8_t* data, std::size_t size, std::uint32_t type) {
    platform::KeyHandle key = nullptr;
    Require(platform::OpenUserKey(store::kKeyPath, platform::KeyAccess::Write, &key) == platform::kSuccess);
    Require(platform::SetKeyValue(key, kLockName, type, data, static_cast<std::uint32_t>(size)) == platform::kSuccess);
    platform::CloseKey(key);
}

std::string ValuePath(const std::string& folder) {
    char fileName[varno::platform::posix::kFileNameBytes];
    Require(varno::platform::posix::EncodeFileName(kLockName, varno::platform::posix::Case::Fold, fileName));
    return folder + "/" + fileName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = StoreFolder();
    if (size < 1) return 0;
    if (data[0] % 3 == 1) {
        // A value as the platform stores it: any type, any size.
        std::uint32_t type = 0;
        const std::size_t head = size < 5 ? size : 5;
        std::memcpy(&type, data + 1, head - 1);
        Set(data + head, size - head, type);
        Require(ReadBack() == Expected(data + head, size - head));
    } else if (data[0] % 3 == 2 && size >= 3) {
        // Two values written in turn, so each copy holds one, then bytes of
        // the file changed: what reads back is one of them, or none.
        const std::size_t firstBytes = data[1] % 64;
        const std::size_t secondBytes = data[2] % 64;
        const std::uint8_t* rest = data + 3;
        std::size_t left = size - 3;
        const std::size_t firstTaken = firstBytes < left ? firstBytes : left;
        const std::uint8_t* first = rest;
        rest += firstTaken;
        left -= firstTaken;
        const std::size_t secondTaken = secondBytes < left ? secondBytes : left;
        const std::uint8_t* second = rest;
        rest += secondTaken;
        left -= secondTaken;
        ::unlink(ValuePath(folder).c_str());
        Set(first, firstTaken, 1);
        Set(second, secondTaken, 1);
        const int fd = ::open(ValuePath(folder).c_str(), O_RDWR);
        Require(fd >= 0);
        // Each damage: two bytes of offset, one of value.
        for (std::size_t i = 0; i + 3 <= left; i += 3) {
            const off_t offset = rest[i] | rest[i + 1] << 8;
            Require(::pwrite(fd, &rest[i + 2], 1, offset % 2048) == 1);
        }
        ::close(fd);
        const std::u16string read = ReadBack();
        Require(read.empty() || read == Expected(first, firstTaken) || read == Expected(second, secondTaken));
    } else {
        // The value's file itself, whatever bytes it holds.
        const int fd = ::open(ValuePath(folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Require(fd >= 0);
        Require(::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1));
        ::close(fd);
        ReadBack();
    }
    return 0;
}
