// Elixir: modules (nested ones among their children), def/defp/defmacro functions, structs, and
// alias/import/require/use as imports. The grammar has no declaration nodes: every declaration is
// a call, recognised by its name.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::elixir {

using Parent = std::optional<std::string>;

Extracted extract(const TSTree* tree, std::string_view source);
// `depth` counts the nodes descended through: nesting past kMaxNesting is not followed.
void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth = 0);
void extract_call(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth = 0);
std::optional<Symbol> extract_def(TSNode node, std::string_view source, const Parent& parent);
std::optional<std::string> extract_def_name(TSNode node, std::string_view source, std::string_view text);
void extract_defmodule(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                       int depth = 0);
void walk_do_block(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                   const Parent& parent, int depth = 0);
std::string_view first_line(std::string_view text);

}  // namespace gax_ast::languages::elixir
