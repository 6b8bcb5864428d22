#include "gax_ast/languages/java.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::java {

namespace {

// The declaration's text without `keyword` at its very start and without trailing semicolons,
// trimmed.
std::string strip_statement(std::string text, std::string_view keyword) {
  std::string_view t = text;
  if (t.starts_with(keyword)) t.remove_prefix(keyword.size());
  while (t.ends_with(';')) t.remove_suffix(1);
  return std::string(gax_base::trim_white_space(t));
}

Symbol member(TSNode node, std::string_view source, std::string name, SymbolKind kind, std::string signature,
              const std::string& parent) {
  Symbol s = make_symbol(node, std::move(name), kind, std::move(signature));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

}  // namespace

void extract_class_body_members(TSNode node, std::string_view source, const std::string& type_name,
                                std::vector<Symbol>& members) {
  const auto body = field(node, "body");
  if (!body) return;
  for_each_child(*body, [&](TSNode m) {
    if (is(m, "field_declaration")) {
      const auto declarator = field(m, "declarator");
      if (!declarator) return;
      const auto name = field(*declarator, "name");
      if (!name) return;
      members.push_back(
          member(m, source, node_text(*name, source), SymbolKind::Variable, node_text(m, source), type_name));
    } else if (is(m, "constructor_declaration") || is(m, "method_declaration")) {
      auto name = name_of(m, source);
      if (!name) return;
      members.push_back(
          member(m, source, std::move(*name), SymbolKind::Method, extract_signature(m, "body", source), type_name));
    }
  });
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  auto type_symbol = [&](TSNode node, SymbolKind kind, bool with_members) {
    auto name = name_of(node, source);
    if (!name) return;
    Symbol s = make_symbol(node, *name, kind, extract_signature(node, "body", source));
    s.doc_comment = extract_doc_comment(node, source);
    if (with_members) extract_class_body_members(node, source, *name, s.children);
    symbols.push_back(std::move(s));
  };
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "package_declaration")) {
      std::string text = node_text(node, source);
      symbols.push_back(make_symbol(node, strip_statement(text, "package "), SymbolKind::Module, text));
    } else if (is(node, "import_declaration")) {
      imports.push_back(make_import(node, strip_statement(node_text(node, source), "import ")));
    } else if (is(node, "class_declaration") || is(node, "record_declaration")) {
      type_symbol(node, SymbolKind::Class, true);
    } else if (is(node, "interface_declaration")) {
      type_symbol(node, SymbolKind::Interface, true);
    } else if (is(node, "enum_declaration")) {
      type_symbol(node, SymbolKind::Enum, false);
    } else if (is(node, "annotation_type_declaration")) {
      type_symbol(node, SymbolKind::Interface, false);
    }
  });
  return out;
}

}  // namespace gax_ast::languages::java
