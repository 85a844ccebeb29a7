#pragma once
// Light declaration of corvane::Json for headers that only pass it by reference
// or pointer. Code that builds, reads or stores a Json by value includes
// "platform/json.hpp".
#include <nlohmann/json_fwd.hpp>

namespace corvane {
using Json = nlohmann::ordered_json;
}  // namespace corvane
