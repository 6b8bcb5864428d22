// Kotlin: the package, imports, classes, interfaces and objects with what their bodies declare,
// functions and properties.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::kotlin {

using Parent = std::optional<std::string>;

Extracted extract(const TSTree* tree, std::string_view source);
// `depth` counts the classes and objects around the node: nesting past kMaxNesting is not followed.
void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth = 0);
std::optional<Symbol> extract_class(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                    int depth = 0);

}  // namespace gax_ast::languages::kotlin
