/*
 * Reads and plants raw values in the user's key, points the process at a throwaway store, and
 * occupies a lock name with something other than a mutex. The value functions hold no key open
 * between calls. The empty store is made by swapping XDG_CONFIG_HOME for the whole process, so
 * overlapping scopes must end in reverse order. Failed set-up throws, while a missing key on
 * reading just leaves found false.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/posix/named_mutex.h"
#include "platform/posix/user_keys.h"
#include "store/holder_store.h"
#include "support/isolation.h"
#include "support/platform_fixtures.h"

namespace varno::test {
namespace {

using store::kKeyPath;

}  // namespace

// Read and written through the platform layer's own store, which is what
// stands for the registry here.
RawValue ReadRawValue(const Text& lockName) {
    RawValue value;
    platform::KeyHandle key = nullptr;
    if (platform::OpenUserKey(kKeyPath, platform::KeyAccess::Read, &key) != platform::kSuccess) return value;
    std::uint32_t size = 0;
    // The first query offers no room and is made for the length it leaves in size; the second
    // alone decides found. The spare byte keeps data() non-null for an empty value: 10 stored
    // bytes give a buffer of 11, trimmed to 10 afterwards.
    std::uint8_t none = 0;
    platform::QueryKeyValue(key, lockName.c_str(), nullptr, &none, &size);
    value.bytes.resize(size + 1);
    value.found =
        platform::QueryKeyValue(key, lockName.c_str(), &value.type, value.bytes.data(), &size) == platform::kSuccess;
    value.bytes.resize(size);
    platform::CloseKey(key);
    return value;
}

void PlantRawValue(const Text& lockName, std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    platform::KeyHandle key = nullptr;
    if (platform::CreateUserKey(kKeyPath, &key) != platform::kSuccess)
        throw std::runtime_error("cannot create the key");
    const platform::Status status =
        platform::SetKeyValue(key, lockName.c_str(), type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    platform::CloseKey(key);
    if (status != platform::kSuccess) throw std::runtime_error("cannot plant the value");
}

std::filesystem::path StoreFolder() {
    platform::KeyHandle key = nullptr;
    if (platform::CreateUserKey(kKeyPath, &key) != platform::kSuccess) throw std::runtime_error("cannot open the key");
    std::error_code error;
    // The link of the open descriptor names the folder; a failure lands in error, so the key is
    // closed before the throw.
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(platform::posix::FolderOf(key)), error);
    platform::CloseKey(key);
    if (error) throw std::runtime_error("cannot find the key's folder");
    return folder;
}

struct ScopedEmptyStore::Impl {
    // No value means the variable was unset, which the destructor restores as unset, not as an
    // empty string.
    std::optional<std::string> previous;
    std::filesystem::path stand;
};

ScopedEmptyStore::ScopedEmptyStore() : impl_(std::make_unique<Impl>()) {
    if (const char* config = getenv("XDG_CONFIG_HOME")) impl_->previous = config;
    // Inside the run's own folders, where the peers keep the run's folders.
    const std::filesystem::path root = RunRoot();
    std::string stand = ((root.empty() ? std::filesystem::temp_directory_path() : root) / "empty-XXXXXX").string();
    // Replaces the X's in place, so stand holds the real path only after this call.
    if (mkdtemp(stand.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    impl_->stand = stand;
    setenv("XDG_CONFIG_HOME", stand.c_str(), 1);
}

ScopedEmptyStore::~ScopedEmptyStore() {
    if (impl_->previous) {
        setenv("XDG_CONFIG_HOME", impl_->previous->c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(impl_->stand, ignored);
}

// The mutexes' own view of an object of another kind under the name.
struct ForeignObject::Impl {
    platform::UniqueMutex object;
};

ForeignObject::ForeignObject(const Text& lockName) : impl_(std::make_unique<Impl>()) {
    impl_->object.reset(platform::posix::CreateObjectOfAnotherKind(lockName.c_str()));
    if (impl_->object.get() == nullptr) throw std::runtime_error("cannot make the foreign object");
}

// Defined here because destroying impl_ needs the complete Impl.
ForeignObject::~ForeignObject() = default;

}  // namespace varno::test
