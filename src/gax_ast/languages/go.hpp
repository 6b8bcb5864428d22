// Go: package-level functions, methods (their receiver as parent), named types (an interface with
// its methods as children), variables and constants, and the import declarations.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::go {

Extracted extract(const TSTree* tree, std::string_view source);

}  // namespace gax_ast::languages::go
