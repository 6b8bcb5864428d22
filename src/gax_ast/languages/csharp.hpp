// C#: using directives, namespaces, classes, structs, records, interfaces, enums with their
// members, delegates, and the members of types. Nesting is kept: a namespace or type lists what it
// declares as children, each carrying the container's name as parent.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::csharp {

using Parent = std::optional<std::string>;

// `depth` counts the namespaces and types around the node: nesting past kMaxNesting is not
// followed.
void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth = 0);
std::optional<Symbol> extract_type_decl(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                        int depth = 0);

}  // namespace gax_ast::languages::csharp
