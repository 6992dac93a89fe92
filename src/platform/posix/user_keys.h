// What the tools' listing and the fuzz target need of the posix key store:
// the layout of a value's file (value_file.h) and the reading of the name
// it holds, and the folder behind a key.
#pragma once

#include "platform/platform.h"
#include "platform/posix/value_file.h"

namespace varno::platform::posix {

// The folder descriptor behind a key.
int FolderOf(KeyHandle key) noexcept;

}  // namespace varno::platform::posix
