// The JSON value a TOML document stands for, so TOML documents are read with the same record
// readers as JSON ones. Pulls in toml++: include only where TOML documents are handled.
#pragma once

#include <toml++/toml.h>

#include "gax_json/value.hpp"

namespace gax_json {

// Tables become objects (keys in the table's order), arrays arrays, and strings, integers,
// floats and booleans the same scalars; dates, times and date-times become their TOML text.
Value toml_to_json(const toml::node& node);

}  // namespace gax_json
