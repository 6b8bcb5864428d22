// Swift: classes, structures, enumerations and protocols with what their bodies declare, functions,
// properties, type aliases and imports. Names are found by child kind, not by grammar field.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::swift {

using Parent = std::optional<std::string>;

// `depth` counts the types around the node: nesting past kMaxNesting is not followed.
void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth = 0);
std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent);

namespace find_property_name {
// The first "simple_identifier" among the node's children, looking depth first into patterns and
// assignable expressions.
std::optional<std::string> search_for_identifier(TSNode node, std::string_view source, int depth = 0);
}  // namespace find_property_name

}  // namespace gax_ast::languages::swift
