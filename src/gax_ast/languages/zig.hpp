// Zig: the top-level tests, functions, and constants and variables (struct, enum or plain), and
// the "@import" declarations as imports named by the constant.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::zig {

Extracted extract(const TSTree* tree, std::string_view source);
bool has_child_kind(TSNode node, const char* kind);
// The first direct "identifier" child with a non-empty text.
std::optional<std::string> find_child_text(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::zig
