// FNV-1a, the one hash of the library's stored names: the object table's
// index and the file names of hashed key values. Both are kept on disk and
// shared by every build that opens a namespace, so the constants never change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varno {

inline constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// One step: unit is a byte of a byte string, or a whole UTF-16 unit where the
// names hashed are units (the object table's).
inline constexpr std::uint64_t FnvStep(std::uint64_t hash, std::uint64_t unit) noexcept {
    return (hash ^ unit) * kFnvPrime;
}

// hash carried on over length bytes; kFnvBasis starts a new one.
inline std::uint64_t Fnv(std::uint64_t hash, const void* bytes, std::size_t length) noexcept {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; ++i) hash = FnvStep(hash, p[i]);
    return hash;
}

}  // namespace varno
