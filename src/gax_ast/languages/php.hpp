// PHP (the grammar that admits HTML around the code): namespaces, classes, interfaces, traits and
// enums with their members, functions, properties, and use declarations. A namespace written as a
// statement takes the declarations that follow it, up to the next namespace, as its members.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::php {

using Parent = std::optional<std::string>;

// `depth` counts the containers around the node: nesting past kMaxNesting is not followed.
void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth = 0);
std::optional<Symbol> extract_type_decl(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                        int depth = 0);
std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent);
void extract_namespace(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                       int depth = 0);
// Records a constant only for an element with a "name" field, which the pinned grammar never
// gives: constants are not recorded.
void extract_const(TSNode node, std::string_view source, std::vector<Symbol>& symbols, const Parent& parent);

}  // namespace gax_ast::languages::php
