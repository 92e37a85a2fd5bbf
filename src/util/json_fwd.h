#pragma once
// The service's JSON type named without its definition, for headers that only pass values on
// (declarations by reference or by value); a file that builds, reads or prints JSON includes
// util/json.h.
#include <nlohmann/json_fwd.hpp>

namespace util {

using Json = nlohmann::ordered_json;

}  // namespace util
