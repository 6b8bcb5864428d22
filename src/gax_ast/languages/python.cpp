#include "gax_ast/languages/python.hpp"

namespace gax_ast::languages::python {

std::optional<std::string> extract_docstring(TSNode node, std::string_view source) {
  const auto body = field(node, "body");
  if (!body) return std::nullopt;
  if (ts_node_child_count(*body) == 0) return std::nullopt;
  const TSNode first = ts_node_child(*body, 0);
  if (is(first, "expression_statement")) {
    if (ts_node_child_count(first) == 0) return std::nullopt;
    const TSNode expr = ts_node_child(first, 0);
    if (is(expr, "string")) return node_text(expr, source);
  }
  return extract_doc_comment(node, source);
}

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const std::optional<std::string>& parent) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  std::string signature = extract_signature(node, "body", source);
  // Only the nearest decorator shows in the head.
  const TSNode before = prev_sibling(node);
  if (!ts_node_is_null(before) && is(before, "decorator")) signature = node_text(before, source) + "\n" + signature;
  Symbol s =
      make_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function, std::move(signature));
  s.doc_comment = extract_docstring(node, source);
  s.parent = parent;
  return s;
}

std::optional<Symbol> extract_class(TSNode node, std::string_view source) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = make_symbol(node, *name, SymbolKind::Class, extract_signature(node, "body", source));
  if (const auto body = field(node, "body")) {
    const std::optional<std::string> parent = *name;
    for_each_child(*body, [&](TSNode member) {
      if (is(member, "function_definition")) {
        if (auto m = extract_function(member, source, parent)) s.children.push_back(std::move(*m));
      } else if (is(member, "decorated_definition")) {
        for_each_child(member, [&](TSNode inner) {
          if (!is(inner, "function_definition")) return;
          if (auto m = extract_function(inner, source, parent)) s.children.push_back(std::move(*m));
        });
      }
    });
  }
  s.doc_comment = extract_docstring(node, source);
  return s;
}

namespace {

std::optional<Symbol> constant(TSNode assignment, std::string_view source) {
  const auto left = field(assignment, "left");
  if (!left) return std::nullopt;
  std::string name = node_text(*left, source);
  if (name.empty() || !is_constant_name(name)) return std::nullopt;
  return make_symbol(assignment, std::move(name), SymbolKind::Variable, node_text(assignment, source));
}

}  // namespace

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "class_definition")) {
      add(extract_class(node, source));
    } else if (is(node, "function_definition")) {
      add(extract_function(node, source, std::nullopt));
    } else if (is(node, "decorated_definition")) {
      for_each_child(node, [&](TSNode inner) {
        if (is(inner, "function_definition"))
          add(extract_function(inner, source, std::nullopt));
        else if (is(inner, "class_definition"))
          add(extract_class(inner, source));
      });
    } else if (is(node, "expression_statement")) {
      for_each_child(node, [&](TSNode inner) {
        if (is(inner, "assignment")) add(constant(inner, source));
      });
    } else if (is(node, "import_statement") || is(node, "import_from_statement")) {
      imports.push_back(make_import(node, node_text(node, source)));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::python
