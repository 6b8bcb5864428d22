// Shell scripts: top-level functions and variables, and the files the script sources.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::bash {

Extracted extract(const TSTree* tree, std::string_view source);
std::optional<Symbol> extract_variable(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::bash
