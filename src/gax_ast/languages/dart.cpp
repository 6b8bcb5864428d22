#include "gax_ast/languages/dart.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::dart {

namespace {

std::string_view strip_quotes(std::string_view t) {
  while (t.starts_with('\'')) t.remove_prefix(1);
  while (t.ends_with('\'')) t.remove_suffix(1);
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  return t;
}

Import import_of(TSNode node, std::string_view source) {
  const std::string text = node_text(node, source);
  std::string_view clause = text;
  while (clause.starts_with("import")) clause.remove_prefix(6);
  while (clause.starts_with("export")) clause.remove_prefix(6);
  const std::string trimmed = without_trailing_semicolons(gax_base::trim_white_space(clause));
  clause = trimmed;
  const auto as = clause.find(" as ");
  if (as == std::string_view::npos) return make_import(node, std::string(strip_quotes(clause)));
  const std::string_view path = strip_quotes(gax_base::trim_white_space(clause.substr(0, as)));
  return make_import(node, std::string(path),
                     without_trailing_semicolons(gax_base::trim_white_space(clause.substr(as + 4))));
}

}  // namespace

std::optional<std::string> first_identifier(TSNode node, std::string_view source) {
  const auto id = first_child_of(node, {"identifier"});
  if (!id) return std::nullopt;
  return node_text(*id, source);
}

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent) {
  TSNode target = node;
  if (is(node, "method_signature")) {
    if (const auto inner = first_child_of(node, {"function_signature"})) target = *inner;
  }
  auto name = name_of(target, source);
  if (!name) name = first_identifier(target, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                         extract_signature(node, "body", source));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

std::optional<Symbol> extract_class_def(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                        int depth) {
  auto name = name_of(node, source);
  if (!name) name = first_identifier(node, source);
  if (!name) return std::nullopt;
  const auto body = first_child_of(node, {"class_body", "enum_body"});
  Symbol s = make_symbol(node, *name, kind, body ? text_before(node, *body, source) : node_text(node, source));
  std::vector<Import> dropped;
  for_each_child(node, [&](TSNode b) {
    if (!is(b, "class_body") && !is(b, "enum_body")) return;
    for_each_child(b, [&](TSNode member) { extract_node(member, source, s.children, dropped, *name, depth + 1); });
  });
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  if (is(node, "class_body") || is(node, "declaration") || is(node, "class_member")) {
    for_each_child(node, [&](TSNode c) { extract_node(c, source, symbols, imports, parent, depth + 1); });
  } else if (is(node, "method_signature") || is(node, "function_signature")) {
    add(extract_function(node, source, parent));
  } else if (is(node, "class_declaration") || is(node, "class_definition")) {
    // The pinned grammar names a class declaration "class_definition".
    add(extract_class_def(node, source, SymbolKind::Class, parent, depth));
  } else if (is(node, "enum_declaration")) {
    add(extract_class_def(node, source, SymbolKind::Enum, parent, depth));
  } else if (is(node, "mixin_declaration")) {
    add(extract_class_def(node, source, SymbolKind::Trait, parent, depth));
  } else if (is(node, "type_alias")) {
    auto name_node = field(node, "name");
    if (!name_node) name_node = first_child_of(node, {"type_identifier", "identifier"});
    if (!name_node) return;
    Symbol s = make_symbol(node, node_text(*name_node, source), SymbolKind::TypeAlias,
                           std::string(gax_base::trim_white_space(node_text(node, source))));
    s.doc_comment = extract_doc_comment(node, source);
    s.parent = parent;
    symbols.push_back(std::move(s));
  } else if (is(node, "import_or_export")) {
    imports.push_back(import_of(node, source));
  }
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_item(ts_tree_root_node(tree),
                [&](TSNode node) { extract_node(node, source, out.first, out.second, std::nullopt, 0); });
  return out;
}

}  // namespace gax_ast::languages::dart
