#include "gax_ast/languages/bash.hpp"

namespace gax_ast::languages::bash {

namespace {

std::string first_line(TSNode node, std::string_view source) {
  return std::string(first_line_of(node_text(node, source)));
}

std::optional<std::string> sourced_path(TSNode command, std::string_view source) {
  const auto name_node = field(command, "name");
  if (!name_node) return std::nullopt;
  const std::string name = node_text(*name_node, source);
  if (name != "." && name != "source") return std::nullopt;
  std::optional<std::string> text;
  if (const auto argument = field(command, "argument")) {
    text = node_text(*argument, source);
  } else {
    bool after_name = false;
    for_each_child(command, [&](TSNode c) {
      if (text) return;
      if (!after_name) {
        after_name = node_text(c, source) == name;
        return;
      }
      if (is(c, "word") || is(c, "string") || is(c, "raw_string") || is(c, "concatenation") ||
          is(c, "string_content") || is(c, "simple_expansion"))
        text = node_text(c, source);
    });
  }
  if (!text) return std::nullopt;
  std::string_view path = *text;
  for (char quote : {'"', '\''}) {
    while (path.starts_with(quote)) path.remove_prefix(1);
    while (path.ends_with(quote)) path.remove_suffix(1);
  }
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<Symbol> extract_variable(TSNode node, std::string_view source) {
  auto name = name_of(node, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), SymbolKind::Variable, first_line(node, source));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "command")) {
      if (auto path = sourced_path(node, source)) imports.push_back(make_import(node, std::move(*path)));
    } else if (is(node, "function_definition")) {
      auto name = name_of(node, source);
      if (!name) return;
      Symbol s = make_symbol(node, std::move(*name), SymbolKind::Function, first_line(node, source));
      s.doc_comment = extract_doc_comment(node, source);
      symbols.push_back(std::move(s));
    } else if (is(node, "variable_assignment")) {
      if (auto s = extract_variable(node, source)) symbols.push_back(std::move(*s));
    } else if (is(node, "declaration_command")) {
      const std::string signature = first_line(node, source);
      for_each_child(node, [&](TSNode assignment) {
        if (!is(assignment, "variable_assignment")) return;
        if (auto s = extract_variable(assignment, source)) {
          s->signature = signature;
          symbols.push_back(std::move(*s));
        }
      });
    }
  });
  return out;
}

}  // namespace gax_ast::languages::bash
