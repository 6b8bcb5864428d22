#include "gax_ast/languages/c.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::c {

namespace {

std::optional<Symbol> named_specifier(TSNode node, std::string_view source, SymbolKind kind) {
  auto name = name_of(node, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), kind, node_text(node, source));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

// Declarators nest one inside another as deep as the text writes them.
std::optional<std::string> find_name(TSNode node, std::string_view source, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  if (is(node, "identifier") || is(node, "type_identifier") || is(node, "field_identifier"))
    return node_text(node, source);
  const auto inner = field(node, "declarator");
  if (is(node, "pointer_declarator") || is(node, "function_declarator") || is(node, "parenthesized_declarator")) {
    if (inner) return find_name(*inner, source, depth + 1);
  } else if (inner) {
    if (auto n = find_name(*inner, source, depth + 1)) return n;
  }
  return name_of(node, source);
}

Symbol with_doc(Symbol s, TSNode node, std::string_view source) {
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

}  // namespace

std::optional<Symbol> extract_enum(TSNode node, std::string_view source) {
  return named_specifier(node, source, SymbolKind::Enum);
}

std::optional<Symbol> extract_struct(TSNode node, std::string_view source) {
  return named_specifier(node, source, SymbolKind::Struct);
}

std::optional<std::string> find_declarator_name(TSNode node, std::string_view source) {
  return find_name(node, source, 0);
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "declaration")) {
      for_each_child(node, [&](TSNode part) {
        if (is(part, "enum_specifier")) add(extract_enum(part, source));
        else if (is(part, "struct_specifier")) add(extract_struct(part, source));
      });
      const auto declarator = field(node, "declarator");
      if (!declarator || !is(*declarator, "function_declarator")) return;
      auto name = find_declarator_name(*declarator, source);
      if (!name) return;
      const std::string whole = node_text(node, source);
      std::string_view head = whole;
      while (head.ends_with(';')) head.remove_suffix(1);
      symbols.push_back(with_doc(
          make_symbol(node, std::move(*name), SymbolKind::Function, std::string(gax_base::trim_white_space(head))),
          node, source));
    } else if (is(node, "preproc_def")) {
      auto name = name_of(node, source);
      if (!name) return;
      symbols.push_back(
          with_doc(make_symbol(node, std::move(*name), SymbolKind::Variable, node_text(node, source)), node, source));
    } else if (is(node, "enum_specifier")) {
      add(extract_enum(node, source));
    } else if (is(node, "struct_specifier")) {
      add(extract_struct(node, source));
    } else if (is(node, "type_definition")) {
      const auto declarator = field(node, "declarator");
      if (!declarator) return;
      auto name = find_declarator_name(*declarator, source);
      if (!name) return;
      symbols.push_back(
          with_doc(make_symbol(node, std::move(*name), SymbolKind::TypeAlias, node_text(node, source)), node, source));
    } else if (is(node, "preproc_include")) {
      const auto path = field(node, "path");
      imports.push_back(make_import(node, node_text(path ? *path : node, source)));
    } else if (is(node, "function_definition")) {
      const auto declarator = field(node, "declarator");
      if (!declarator) return;
      auto name = find_declarator_name(*declarator, source);
      if (!name) return;
      symbols.push_back(with_doc(
          make_symbol(node, std::move(*name), SymbolKind::Function, extract_signature(node, "body", source)), node,
          source));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::c
