// TypeScript (read with the TSX grammar) and JavaScript, one implementation: JavaScript is
// TypeScript less the enums, interfaces and type aliases it does not have. Top-level classes with
// their methods, functions, function-valued and capital-named const/let declarations, the classes
// and functions of export statements, and the import statements.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::typescript {

Extracted extract(const TSTree* tree, std::string_view source);
std::optional<Symbol> extract_class(TSNode node, std::string_view source);
std::optional<Symbol> extract_function(TSNode node, std::string_view source);

// The traversal both languages share; `typescript_kinds` adds enums, interfaces and type aliases.
Extracted extract_program(const TSTree* tree, std::string_view source, bool typescript_kinds);

}  // namespace gax_ast::languages::typescript

namespace gax_ast::languages::javascript {

Extracted extract(const TSTree* tree, std::string_view source);
std::optional<Symbol> extract_class(TSNode node, std::string_view source);
std::optional<Symbol> extract_function(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::javascript
