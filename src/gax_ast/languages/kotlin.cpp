#include "gax_ast/languages/kotlin.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::kotlin {

namespace {

SymbolKind class_kind(TSNode node) {
  std::optional<SymbolKind> kind;
  for_each_child(node, [&](TSNode c) {
    if (kind) return;
    if (is(c, "class"))
      kind = SymbolKind::Class;
    else if (is(c, "interface"))
      kind = SymbolKind::Interface;
  });
  return kind.value_or(SymbolKind::Class);
}

// The name of the first variable the declaration introduces. A destructuring declaration
// introduces its names in a multi-variable declaration and records nothing; a bare identifier
// standing directly under the declaration is its initialiser, never its name.
std::optional<std::string> property_name(TSNode node, std::string_view source) {
  std::optional<std::string> name;
  for_each_child(node, [&](TSNode c) {
    if (name || !is(c, "variable_declaration")) return;
    if (const auto id = first_child_of(c, {"identifier"})) name = node_text(*id, source);
  });
  return name;
}

}  // namespace

std::optional<Symbol> extract_class(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                    int depth) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  const auto body = first_child_of(node, {"class_body", "enum_class_body"});
  Symbol s = make_symbol(node, *name, kind, body ? text_before(node, *body, source) : node_text(node, source));
  if (depth <= kMaxNesting) {
    std::vector<Import> dropped;
    for_each_child(node, [&](TSNode b) {
      if (!is(b, "class_body") && !is(b, "enum_class_body")) return;
      for_each_child(b, [&](TSNode member) { extract_node(member, source, s.children, dropped, *name, depth + 1); });
    });
  }
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth) {
  if (is(node, "import")) {
    imports.push_back(make_import(node, strip_statement(node_text(node, source), "import")));
  } else if (is(node, "package_header")) {
    std::string name = strip_statement(node_text(node, source), "package");
    if (name.empty()) return;
    symbols.push_back(make_symbol(node, std::move(name), SymbolKind::Module,
                                  std::string(gax_base::trim_white_space(node_text(node, source)))));
  } else if (is(node, "class_declaration") || is(node, "object_declaration")) {
    const SymbolKind kind = is(node, "class_declaration") ? class_kind(node) : SymbolKind::Class;
    if (auto s = extract_class(node, source, kind, parent, depth)) symbols.push_back(std::move(*s));
  } else if (is(node, "function_declaration")) {
    auto name = name_of(node, source);
    if (!name) return;
    const auto body = first_child_of(node, {"function_body"});
    Symbol s = make_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                           body ? text_before(node, *body, source) : node_text(node, source));
    s.doc_comment = extract_doc_comment(node, source);
    s.parent = parent;
    symbols.push_back(std::move(s));
  } else if (is(node, "property_declaration")) {
    auto name = property_name(node, source);
    if (!name || name->empty()) return;
    Symbol s = make_symbol(node, std::move(*name), SymbolKind::Variable, trimmed_first_line(node, source));
    s.doc_comment = extract_doc_comment(node, source);
    s.parent = parent;
    symbols.push_back(std::move(s));
  }
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_item(ts_tree_root_node(tree),
                [&](TSNode node) { extract_node(node, source, out.first, out.second, std::nullopt, 0); });
  return out;
}

}  // namespace gax_ast::languages::kotlin
