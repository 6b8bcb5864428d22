// The map from text keys to JSON values that actions and proposals carry (parameters, expected
// effects, metadata, context, state changes).
#pragma once

#include <map>
#include <string>

#include "gax_json/value.hpp"

namespace gax_ir {

// Ordered by key so that written text is stable from run to run; a repeated key in the input
// keeps its last value.
using ValueMap = std::map<std::string, gax_json::Value>;

}  // namespace gax_ir
