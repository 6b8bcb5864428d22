// R: top-level assignments (functions and variables), functions written without a name, and the
// packages and files loaded with library, require and source.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::r {

Extracted extract(const TSTree* tree, std::string_view source);
std::string extract_params(TSNode node, std::string_view source);
bool extract_call_import(TSNode node, std::string_view source, std::vector<Import>& imports);

}  // namespace gax_ast::languages::r
