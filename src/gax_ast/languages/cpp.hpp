// C++: what C records, plus classes with their members, namespaces with their contents, and the
// declarations that templates wrap.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::cpp {

using Parent = std::optional<std::string>;

Extracted extract(const TSTree* tree, std::string_view source);
// `depth` counts the namespaces, templates and classes around the node: nesting past kMaxNesting
// is not followed.
void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth = 0);
void extract_declaration(TSNode node, std::string_view source, std::vector<Symbol>& symbols,
                         std::vector<Import>& imports, const Parent& parent, int depth = 0);
void extract_template(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth = 0);
std::optional<Symbol> extract_class(TSNode node, std::string_view source, int depth = 0);
std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent);
std::optional<Symbol> extract_enum(TSNode node, std::string_view source);
std::optional<Symbol> extract_struct(TSNode node, std::string_view source);
std::optional<std::string> find_declarator_name(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::cpp
