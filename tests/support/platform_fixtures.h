// What the tests do with the platform itself, below the library: read and
// plant stored values as another program would, swap in an empty store, and
// put an object of another kind under a name. One implementation a platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/text.h"

namespace varno::test {

struct RawValue {
    bool found = false;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;

// The value recorded for lockName, read with the platform's own store API.
RawValue ReadRawValue(const Text& lockName);
void PlantRawValue(const Text& lockName, std::uint32_t type, const std::vector<std::uint8_t>& bytes);

// The holder name recorded for lockName, up to its first zero unit; empty
// when nothing is recorded.
Text RecordedHolder(const Text& lockName);

// While alive, the current user's store is a fresh one with no key in it.
class ScopedEmptyStore {
public:
    ScopedEmptyStore();
    ~ScopedEmptyStore();
    ScopedEmptyStore(const ScopedEmptyStore&) = delete;
    ScopedEmptyStore& operator=(const ScopedEmptyStore&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#if !defined(_WIN32)
// The folder of the store this process uses now (its namespace's), made
// when missing.
std::filesystem::path StoreFolder();
#endif

// While alive, lockName names an object that is not a mutex (an event).
class ForeignObject {
public:
    explicit ForeignObject(const Text& lockName);
    ~ForeignObject();
    ForeignObject(const ForeignObject&) = delete;
    ForeignObject& operator=(const ForeignObject&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varno::test
