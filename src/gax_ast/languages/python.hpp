// Python: top-level classes (with their methods) and functions, constants written in capitals, and
// the import statements. A docstring opening the body is the doc comment.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::python {

Extracted extract(const TSTree* tree, std::string_view source);
std::optional<Symbol> extract_class(TSNode node, std::string_view source);
std::optional<Symbol> extract_function(TSNode node, std::string_view source, const std::optional<std::string>& parent);
std::optional<std::string> extract_docstring(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::python
