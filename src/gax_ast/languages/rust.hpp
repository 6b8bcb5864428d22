// Rust: the items at the top of the text, with an impl block's functions as its children, and the
// use declarations.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::rust {

Extracted extract(const TSTree* tree, std::string_view source);
// A function item; a Method with `parent` when one is given. Absent without a "name" field.
std::optional<Symbol> extract_function(TSNode node, std::string_view source, const std::optional<std::string>& parent);

}  // namespace gax_ast::languages::rust
