// C: function definitions and prototypes, named structs and enums, typedefs, object-like macros
// and includes, all at the top level and none nested.
#pragma once

#include "gax_ast/languages/languages.hpp"

namespace gax_ast::languages::c {

Extracted extract(const TSTree* tree, std::string_view source);
std::optional<Symbol> extract_enum(TSNode node, std::string_view source);
std::optional<Symbol> extract_struct(TSNode node, std::string_view source);
// The name a declarator declares, found through the pointer, function, array and other wrappers.
std::optional<std::string> find_declarator_name(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::c
