#include "gax_ast/languages/typescript.hpp"

namespace gax_ast::languages::typescript {

std::optional<Symbol> extract_class(TSNode node, std::string_view source) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = make_symbol(node, *name, SymbolKind::Class, extract_signature(node, "body", source));
  s.doc_comment = extract_doc_comment(node, source);
  if (const auto body = field(node, "body")) {
    for_each_child(*body, [&](TSNode member) {
      if (!is(member, "method_definition")) return;
      auto method_name = name_of(member, source);
      if (!method_name) return;
      Symbol m =
          make_symbol(member, std::move(*method_name), SymbolKind::Method, extract_signature(member, "body", source));
      m.doc_comment = extract_doc_comment(member, source);
      m.parent = *name;
      s.children.push_back(std::move(m));
    });
  }
  return s;
}

std::optional<Symbol> extract_function(TSNode node, std::string_view source) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), SymbolKind::Function, extract_signature(node, "body", source));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

namespace {

void lexical_declaration(TSNode declaration, std::string_view source, std::vector<Symbol>& symbols) {
  for_each_child(declaration, [&](TSNode declarator) {
    if (!is(declarator, "variable_declarator")) return;
    auto name = name_of(declarator, source);
    if (!name) return;
    const auto value = field(declarator, "value");
    if (!value) return;
    SymbolKind kind;
    if (is(*value, "function_expression") || is(*value, "arrow_function"))
      kind = SymbolKind::Function;
    else if (is_constant_name(*name))
      kind = SymbolKind::Variable;
    else
      return;  // a destructuring pattern's text holds braces or brackets, so it ends here too
    Symbol s = make_symbol(declaration, std::move(*name), kind, extract_signature(declaration, "body", source));
    s.doc_comment = extract_doc_comment(declaration, source);
    symbols.push_back(std::move(s));
  });
}

}  // namespace

Extracted extract_program(const TSTree* tree, std::string_view source, bool typescript_kinds) {
  Extracted out;
  auto& [symbols, imports] = out;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  auto simple = [&](TSNode node, SymbolKind kind, std::string signature) {
    auto name = name_of(node, source);
    if (!name) return;
    Symbol s = make_symbol(node, std::move(*name), kind, std::move(signature));
    s.doc_comment = extract_doc_comment(node, source);
    symbols.push_back(std::move(s));
  };
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "class_declaration")) {
      add(extract_class(node, source));
    } else if (is(node, "function_declaration")) {
      add(extract_function(node, source));
    } else if (typescript_kinds && is(node, "enum_declaration")) {
      simple(node, SymbolKind::Enum, extract_signature(node, "body", source));
    } else if (typescript_kinds && is(node, "interface_declaration")) {
      simple(node, SymbolKind::Interface, extract_signature(node, "body", source));
    } else if (typescript_kinds && is(node, "type_alias_declaration")) {
      simple(node, SymbolKind::TypeAlias, node_text(node, source));
    } else if (is(node, "lexical_declaration")) {
      lexical_declaration(node, source, symbols);
    } else if (is(node, "export_statement")) {
      for_each_child(node, [&](TSNode inner) {
        if (is(inner, "class_declaration"))
          add(extract_class(inner, source));
        else if (is(inner, "function_declaration"))
          add(extract_function(inner, source));
      });
    } else if (is(node, "import_statement")) {
      imports.push_back(make_import(node, node_text(node, source)));
    }
  });
  return out;
}

Extracted extract(const TSTree* tree, std::string_view source) { return extract_program(tree, source, true); }

}  // namespace gax_ast::languages::typescript
