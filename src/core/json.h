#pragma once
// JSON values keep key order (parameter objects, event data) and integer/float kinds.
#include <nlohmann/json.hpp>

namespace zorq {

using Json = nlohmann::ordered_json;

}  // namespace zorq
