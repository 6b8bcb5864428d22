#include "gax_ast/languages/php.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::php {

namespace {

// The kind a declaration of a namespace's members gives, or nothing for other nodes.
std::optional<SymbolKind> type_kind(TSNode node) {
  if (is(node, "class_declaration")) return SymbolKind::Class;
  if (is(node, "interface_declaration")) return SymbolKind::Interface;
  if (is(node, "trait_declaration")) return SymbolKind::Trait;
  if (is(node, "enum_declaration")) return SymbolKind::Enum;
  return std::nullopt;
}

// A statement-form namespace: "namespace X;" with no braced body.
bool is_statement_namespace(TSNode node) {
  return is(node, "namespace_definition") && !first_child_of(node, {"compound_statement"});
}

}  // namespace

std::optional<Symbol> extract_type_decl(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                        int depth) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = documented_symbol(node, source, *name, kind, std::string(), parent);
  if (const auto body = first_child_of(node, {"declaration_list"})) {
    const std::string_view head =
        source.substr(ts_node_start_byte(node), ts_node_start_byte(*body) - ts_node_start_byte(node));
    s.signature = gax_base::is_valid_utf8(head) ? std::string(gax_base::trim_white_space(head)) : std::string();
    std::vector<Import> scratch;
    extract_children(*body, source, s.children, scratch, *name, depth + 1);
  } else {
    s.signature = trimmed_first_line(node, source);
  }
  return s;
}

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  return documented_symbol(node, source, std::move(*name), SymbolKind::Function,
                           extract_signature(node, "body", source), parent);
}

void extract_const(TSNode node, std::string_view source, std::vector<Symbol>& symbols, const Parent& parent) {
  for_each_child(node, [&](TSNode element) {
    if (!is(element, "const_element")) return;
    auto name = name_of(element, source);
    if (!name) return;
    Symbol s = make_symbol(element, std::move(*name), SymbolKind::Variable, text_without_semicolons(node, source));
    s.doc_comment = extract_doc_comment(node, source);
    s.parent = parent;
    symbols.push_back(std::move(s));
  });
}

void extract_namespace(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                       int depth) {
  const auto name_node = field(node, "name");
  std::string name = name_node ? node_text(*name_node, source) : std::string("(anonymous)");
  Symbol ns = documented_symbol(node, source, name, SymbolKind::Module, "namespace " + name, std::nullopt);
  if (const auto body = first_child_of(node, {"compound_statement"})) {
    extract_children(*body, source, ns.children, imports, name, depth + 1);
  } else {
    for (TSNode sibling = ts_node_next_sibling(node); !ts_node_is_null(sibling);
         sibling = ts_node_next_sibling(sibling)) {
      if (is(sibling, "namespace_definition")) break;
      std::optional<Symbol> member;
      if (const auto kind = type_kind(sibling))
        member = extract_type_decl(sibling, source, *kind, name, depth + 1);
      else if (is(sibling, "function_definition"))
        member = extract_function(sibling, source, name);
      else if (is(sibling, "const_declaration"))
        extract_const(sibling, source, ns.children, name);
      if (member) ns.children.push_back(std::move(*member));
    }
  }
  symbols.push_back(std::move(ns));
}

void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  // After a statement-form namespace its members belong to it: they are not recorded again here.
  bool owned_by_namespace = false;
  for_each_item(node, [&](TSNode child) {
    if (is(child, "namespace_definition")) {
      extract_namespace(child, source, symbols, imports, depth);
      owned_by_namespace = is_statement_namespace(child);
      return;
    }
    if (owned_by_namespace && (type_kind(child) || is(child, "function_definition") || is(child, "const_declaration")))
      return;
    if (is(child, "program") || is(child, "declaration_list")) {
      extract_children(child, source, symbols, imports, parent, depth + 1);
    } else if (is(child, "namespace_use_declaration")) {
      imports.push_back(make_import(child, std::string(gax_base::trim_white_space(node_text(child, source)))));
    } else if (const auto kind = type_kind(child)) {
      if (auto s = extract_type_decl(child, source, *kind, parent, depth)) symbols.push_back(std::move(*s));
    } else if (is(child, "function_definition")) {
      if (auto s = extract_function(child, source, parent)) symbols.push_back(std::move(*s));
    } else if (is(child, "method_declaration")) {
      auto name = name_of(child, source);
      if (!name) return;
      std::string signature =
          field(child, "body") ? extract_signature(child, "body", source) : text_without_semicolons(child, source);
      symbols.push_back(documented_symbol(child, source, std::move(*name),
                                          parent ? SymbolKind::Method : SymbolKind::Function, std::move(signature),
                                          parent));
    } else if (is(child, "property_declaration")) {
      const std::string signature = text_without_semicolons(child, source);
      for_each_child(child, [&](TSNode element) {
        if (!is(element, "property_element")) return;
        auto name = name_of(element, source);
        if (!name || name->empty()) return;
        symbols.push_back(documented_symbol(child, source, std::move(*name), SymbolKind::Variable, signature, parent));
      });
    } else if (is(child, "const_declaration")) {
      extract_const(child, source, symbols, parent);
    }
  });
}

}  // namespace gax_ast::languages::php
