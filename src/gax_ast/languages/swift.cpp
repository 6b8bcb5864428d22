#include "gax_ast/languages/swift.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::swift {

namespace {

std::string trimmed(std::string text) { return std::string(gax_base::trim_white_space(text)); }

// A class-like declaration or protocol: name by type identifier, members from the body.
std::optional<Symbol> container(TSNode node, std::string_view source, SymbolKind kind,
                                std::initializer_list<const char*> body_kinds, int depth) {
  auto name = first_child_text(node, source, {"type_identifier"});
  if (!name) return std::nullopt;
  const std::optional<TSNode> body = first_child_of(node, body_kinds);
  Symbol s = make_symbol(node, *name, kind, body ? text_before(node, *body, source) : trimmed_first_line(node, source));
  if (body) {
    std::vector<Import> dropped;
    extract_children(*body, source, s.children, dropped, *name, depth + 1);
  }
  return s;
}

SymbolKind class_kind(TSNode node) {
  std::optional<SymbolKind> kind;
  for_each_child(node, [&](TSNode c) {
    if (kind) return;
    if (is(c, "enum"))
      kind = SymbolKind::Enum;
    else if (is(c, "class"))
      kind = SymbolKind::Class;
    else if (is(c, "struct"))
      kind = SymbolKind::Struct;
  });
  return kind.value_or(SymbolKind::Class);  // an actor
}

}  // namespace

namespace find_property_name {

std::optional<std::string> search_for_identifier(TSNode node, std::string_view source, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode c) {
    if (found) return;
    if (is(c, "simple_identifier"))
      found = node_text(c, source);
    else if (is(c, "pattern") || is(c, "directly_assignable_expression"))
      found = search_for_identifier(c, source, depth + 1);
  });
  return found;
}

}  // namespace find_property_name

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent) {
  auto name = first_child_text(node, source, {"simple_identifier"});
  if (!name) return std::nullopt;
  const auto body = first_child_of(node, {"function_body"});
  Symbol s = make_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                         body ? text_before(node, *body, source) : trimmed(node_text(node, source)));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  for_each_item(node, [&](TSNode child) {
    std::optional<Symbol> s;
    if (is(child, "source_file") || is(child, "class_body") || is(child, "protocol_body") ||
        is(child, "enum_class_body")) {
      extract_children(child, source, symbols, imports, parent, depth + 1);
      return;
    }
    if (is(child, "class_declaration")) {
      s = container(child, source, class_kind(child), {"class_body", "enum_class_body"}, depth);
    } else if (is(child, "protocol_declaration")) {
      s = container(child, source, SymbolKind::Interface, {"protocol_body"}, depth);
    } else if (is(child, "function_declaration") || is(child, "protocol_function_declaration")) {
      s = extract_function(child, source, parent);
    } else if (is(child, "property_declaration")) {
      if (auto name = find_property_name::search_for_identifier(child, source))
        s = make_symbol(child, std::move(*name), SymbolKind::Variable, trimmed_first_line(child, source));
    } else if (is(child, "typealias_declaration")) {
      if (auto name = first_child_text(child, source, {"type_identifier"}))
        s = make_symbol(child, std::move(*name), SymbolKind::TypeAlias, trimmed(node_text(child, source)));
    } else if (is(child, "import_declaration")) {
      std::string path = trimmed(node_text(child, source));
      if (path.size() >= 6 && path.starts_with("import")) path = trimmed(path.substr(6));
      imports.push_back(make_import(child, std::move(path)));
      return;
    }
    if (!s) return;
    s->doc_comment = extract_doc_comment(child, source);
    s->parent = parent;
    symbols.push_back(std::move(*s));
  });
}

}  // namespace gax_ast::languages::swift
