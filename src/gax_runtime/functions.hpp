// The table of the module's functions (functions.cpp).
#pragma once

#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

// In registration order; __version__ is added right after `client_version`.
extern const binding::Entry kFunctions[136];

}  // namespace gax_runtime
