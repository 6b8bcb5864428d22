#include "gax_ast/languages/zig.hpp"

namespace gax_ast::languages::zig {

namespace {

std::string first_line(TSNode node, std::string_view source) {
  return std::string(first_line_of(node_text(node, source)));
}

std::string test_name(TSNode node, std::string_view source) {
  std::optional<std::string> name;
  for_each_child(node, [&](TSNode c) {
    if (name || !is(c, "string")) return;
    for_each_child(c, [&](TSNode part) {
      if (!name && is(part, "string_content")) name = node_text(part, source);
    });
  });
  return name.value_or("test");
}

std::string import_path(const std::string& text) {
  static constexpr std::string_view kOpen = "@import(\"";
  const auto open = text.find(kOpen);
  if (open == std::string::npos) return text;
  const auto from = open + kOpen.size();
  const auto close = text.find('"', from);
  if (close == std::string::npos) return text;
  return text.substr(from, close - from);
}

}  // namespace

bool has_child_kind(TSNode node, const char* kind) {
  bool found = false;
  for_each_child(node, [&](TSNode c) { found = found || is(c, kind); });
  return found;
}

std::optional<std::string> find_child_text(TSNode node, std::string_view source) {
  std::optional<std::string> name;
  for_each_child(node, [&](TSNode c) {
    if (name || !is(c, "identifier")) return;
    std::string text = node_text(c, source);
    if (!text.empty()) name = std::move(text);
  });
  return name;
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  auto add = [&](TSNode node, std::string name, SymbolKind kind, std::string signature) {
    Symbol s = make_symbol(node, std::move(name), kind, std::move(signature));
    s.doc_comment = extract_doc_comment(node, source);
    symbols.push_back(std::move(s));
  };
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "test_declaration")) {
      add(node, test_name(node, source), SymbolKind::Function, first_line(node, source));
    } else if (is(node, "function_declaration")) {
      auto name = find_child_text(node, source);
      if (!name) return;
      std::optional<TSNode> block;
      for_each_child(node, [&](TSNode c) {
        if (!block && is(c, "block")) block = c;
      });
      add(node, std::move(*name), SymbolKind::Function,
          block ? text_before(node, *block, source) : node_text(node, source));
    } else if (is(node, "variable_declaration")) {
      auto name = find_child_text(node, source);
      if (!name) return;
      const std::string text = node_text(node, source);
      if (has_child_kind(node, "builtin_function") && text.find("@import") != std::string::npos) {
        imports.push_back(make_import(node, import_path(text), std::move(*name)));
        return;
      }
      SymbolKind kind = SymbolKind::Variable;
      if (has_child_kind(node, "struct_declaration"))
        kind = SymbolKind::Struct;
      else if (has_child_kind(node, "enum_declaration"))
        kind = SymbolKind::Enum;
      add(node, std::move(*name), kind, first_line(node, source));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::zig
