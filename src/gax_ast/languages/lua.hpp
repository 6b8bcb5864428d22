// Lua: top-level functions (a dotted or colon name gives the table as parent), assignments and
// local declarations as functions or variables, and the modules loaded with "require".
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::lua {

Extracted extract(const TSTree* tree, std::string_view source);
// The module path quoted after the first "require" in the text.
std::optional<std::string> extract_require_path(std::string_view text);
std::optional<std::string> extract_function_name(TSNode node, std::string_view source);
std::optional<std::string> extract_local_var_name(TSNode node, std::string_view source);
std::optional<std::string> extract_var_name_from_text(std::string_view text);

}  // namespace gax_ast::languages::lua
