// How the analyses compare a belief about a JSON value with the value held.
#pragma once

#include "gax_json/value.hpp"

namespace gax_verify {

// Two numbers match when they are equal as 64-bit floats (1 matches 1.0); any other pair by JSON
// equality, under which nested numbers match only as integers of one value or floats of one value.
bool json_values_match(const gax_json::Value& expected, const gax_json::Value& current);

// A number of any representation as a 64-bit float.
double number_as_f64(const gax_json::Value& v);

}  // namespace gax_verify
