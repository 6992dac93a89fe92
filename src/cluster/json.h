// The JSON of cluster mode's requests and answers. The library is built
// without exceptions: parse errors come back as a discarded value, and only
// non-throwing accessors are used.
#pragma once

#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION
#endif
#include <nlohmann/json.hpp>

namespace varno::cluster {

using Json = nlohmann::json;

}  // namespace varno::cluster
