// JSON as quorctl writes it: fields in the order they are added.
#pragma once

#include <nlohmann/json.hpp>

namespace quor::tools {

using Json = nlohmann::ordered_json;

}  // namespace quor::tools
