// JSON: the keys of the top-level objects, and under each key whose value is an object, that
// object's keys. No imports.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::json {

Extracted extract(const TSTree* tree, std::string_view source);
// Appends one Symbol per key of `object`; with `descend`, an object-valued key gets the keys of
// its object as children (one level: the children do not descend).
void extract_object_keys(TSNode object, std::string_view source, std::vector<Symbol>& symbols, bool descend);

}  // namespace gax_ast::languages::json
