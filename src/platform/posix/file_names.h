// UTF-16 names as file names: a reversible encoding that never yields '/',
// a leading '.', or a name longer than the file system allows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace varno::platform::posix {

// NAME_MAX, with room for the terminating zero.
inline constexpr std::size_t kFileNameBytes = 256;

enum class Case { Keep, Fold };

// Letters, digits and the printable ASCII marks other than '/', '.', '%' and
// '\' stand for themselves, and so do the characters beyond ASCII, in UTF-8.
// Every other unit, an unpaired surrogate among them, is written %XXXX.
// With Case::Fold the name is upper-cased first, as value names compare
// (common/case_fold.h, the fold the cluster's holder records use too).
// False when the name is empty or its encoding does not fit.
bool EncodeFileName(const Utf16* name, Case nameCase, char (&fileName)[kFileNameBytes]) noexcept;

// Whether the encoding writes c as itself rather than escaped.
bool StandsForItself(std::uint32_t c) noexcept;

}  // namespace varno::platform::posix
