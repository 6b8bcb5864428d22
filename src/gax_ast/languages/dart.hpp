// Dart: classes, enums and mixins with their members, functions, type aliases, and the imports and
// exports (with the prefix after " as " as alias).
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::dart {

using Parent = std::optional<std::string>;

Extracted extract(const TSTree* tree, std::string_view source);
// `depth` counts the containers around the node: nesting past kMaxNesting is not followed.
void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth = 0);
std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent);
std::optional<Symbol> extract_class_def(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                        int depth = 0);
std::optional<std::string> first_identifier(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::dart
