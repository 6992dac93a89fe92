// What the tools' listing and the fuzz target need of the posix key store:
// the layout of a value's file (value_file.h) and the reading of the name
// it holds, and the folder behind a key.
#pragma once

#include "platform/platform.h"
#include "platform/posix/value_file.h"

namespace varno::platform::posix {

// A key or value refused, by the registry's number: also what the tools are
// told of a folder or name the store cannot hold.
inline constexpr Status kAccessDenied = 5;

// Where, below the configuration folder, a namespace set by VARNO_NAMESPACE
// keeps its keys (and so its holder store): a folder named by a hash of the
// namespace's path, standing for SOFTWARE.
inline constexpr char kNamespaceKeys[] = "Quenlight\\Namespaces\\";

// The folder descriptor behind a key.
int FolderOf(KeyHandle key) noexcept;

}  // namespace varno::platform::posix
