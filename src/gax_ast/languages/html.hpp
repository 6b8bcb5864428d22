// HTML: the landmarks of a page: script and style blocks, template elements, elements with an id,
// and the resources scripts and links refer to.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::html {

// `depth` counts the elements around the node: nesting past kMaxNesting is not followed.
void visit_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                int depth = 0);
// The quoted value of the start tag's attribute `name` (matched case-sensitively), unquoted.
std::optional<std::string> find_attribute_value(TSNode start_tag, const char* name, std::string_view source);

}  // namespace gax_ast::languages::html
