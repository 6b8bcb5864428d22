// Haskell: functions (once per name, with their type signature), classes with their methods,
// instances, data types and newtypes with their constructors, type synonyms, and imports.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::haskell {

Extracted extract(const TSTree* tree, std::string_view source);
void extract_decl(TSNode node, std::string_view source, std::vector<Symbol>& symbols);
void extract_class_member(TSNode node, std::string_view source, const std::string& class_name,
                          std::vector<Symbol>& members);
// `depth` counts the constructor lists around the node: nesting past kMaxNesting is not followed.
void walk_constructors(TSNode node, std::string_view source, const std::string& type_name,
                       std::vector<Symbol>& constructors, int depth = 0);
std::optional<std::string> find_constructor_name(TSNode node, std::string_view source, int depth = 0);
void extract_single_import(TSNode node, std::string_view source, std::vector<Import>& imports);

}  // namespace gax_ast::languages::haskell
