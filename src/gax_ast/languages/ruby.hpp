// Ruby: classes and modules with what their bodies declare, methods, constants, and the requires
// at the top of the file.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::ruby {

// `depth` counts the classes and modules around the node: nesting past kMaxNesting is not
// followed.
void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const std::optional<std::string>& parent, int depth = 0);

}  // namespace gax_ast::languages::ruby
