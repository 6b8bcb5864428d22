// Scala: the package, imports, classes, traits and objects with their members, functions, values,
// variables and type aliases.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::scala {

using Parent = std::optional<std::string>;

Extracted extract(const TSTree* tree, std::string_view source);
// `depth` counts the types and template bodies around the node: nesting past kMaxNesting is not
// followed.
void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth = 0);
std::optional<Symbol> extract_type_def(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                       int depth = 0);

}  // namespace gax_ast::languages::scala
