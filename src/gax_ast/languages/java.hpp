// Java: the package, the imports, the top-level types, and the fields, constructors and methods of
// classes, records and interfaces, one level deep.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::java {

Extracted extract(const TSTree* tree, std::string_view source);
void extract_class_body_members(TSNode node, std::string_view source, const std::string& type_name,
                                std::vector<Symbol>& members);

}  // namespace gax_ast::languages::java
