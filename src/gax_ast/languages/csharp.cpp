#include "gax_ast/languages/csharp.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::csharp {

namespace {

std::optional<Symbol> enum_symbol(TSNode node, std::string_view source, const Parent& parent) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = documented_symbol(node, source, *name, SymbolKind::Enum, extract_signature(node, "body", source), parent);
  if (const auto body = field(node, "body")) {
    for_each_child(*body, [&](TSNode member) {
      if (!is(member, "enum_member_declaration")) return;
      auto member_name = name_of(member, source);
      if (!member_name) return;
      s.children.push_back(documented_symbol(member, source, std::move(*member_name), SymbolKind::Variable,
                                             node_text(member, source), *name));
    });
  }
  return s;
}

std::optional<Symbol> method_symbol(TSNode node, std::string_view source, const Parent& parent) {
  auto name = name_of(node, source);
  if (!name && (is(node, "constructor_declaration") || is(node, "destructor_declaration"))) {
    if (const auto id = first_child_of(node, {"identifier"})) name = node_text(*id, source);
  }
  if (!name) return std::nullopt;
  std::string signature =
      field(node, "body") ? extract_signature(node, "body", source) : text_without_semicolons(node, source);
  return documented_symbol(node, source, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                           std::move(signature), parent);
}

void field_symbols(TSNode node, std::string_view source, std::vector<Symbol>& symbols, const Parent& parent) {
  for_each_child(node, [&](TSNode declaration) {
    if (!is(declaration, "variable_declaration")) return;
    for_each_child(declaration, [&](TSNode declarator) {
      if (!is(declarator, "variable_declarator")) return;
      auto name = name_of(declarator, source);
      if (!name) {
        if (const auto id = first_child_of(declarator, {"identifier"})) name = node_text(*id, source);
      }
      if (!name) return;
      symbols.push_back(documented_symbol(node, source, std::move(*name), SymbolKind::Variable,
                                          text_without_semicolons(node, source), parent));
    });
  });
}

}  // namespace

std::optional<Symbol> extract_type_decl(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                        int depth) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = documented_symbol(node, source, *name, kind, extract_signature(node, "body", source), parent);
  if (const auto body = field(node, "body")) {
    std::vector<Import> scratch;
    extract_children(*body, source, s.children, scratch, *name, depth + 1);
  }
  return s;
}

void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  for_each_item(node, [&](TSNode child) {
    if (is(child, "using_directive")) {
      imports.push_back(make_import(child, std::string(gax_base::trim_white_space(node_text(child, source)))));
    } else if (is(child, "namespace_declaration") || is(child, "file_scoped_namespace_declaration")) {
      const auto name_node = field(child, "name");
      std::string name = name_node ? node_text(*name_node, source) : std::string("(anonymous)");
      Symbol ns = documented_symbol(child, source, name, SymbolKind::Module, "namespace " + name, parent);
      if (const auto body = field(child, "body"))
        extract_children(*body, source, ns.children, imports, name, depth + 1);
      symbols.push_back(std::move(ns));
    } else if (is(child, "class_declaration") || is(child, "record_declaration")) {
      add(extract_type_decl(child, source, SymbolKind::Class, parent, depth));
    } else if (is(child, "struct_declaration")) {
      add(extract_type_decl(child, source, SymbolKind::Struct, parent, depth));
    } else if (is(child, "interface_declaration")) {
      add(extract_type_decl(child, source, SymbolKind::Interface, parent, depth));
    } else if (is(child, "enum_declaration")) {
      add(enum_symbol(child, source, parent));
    } else if (is(child, "method_declaration") || is(child, "constructor_declaration") ||
               is(child, "destructor_declaration")) {
      add(method_symbol(child, source, parent));
    } else if (is(child, "field_declaration") || is(child, "event_field_declaration")) {
      field_symbols(child, source, symbols, parent);
    } else if (is(child, "property_declaration")) {
      if (auto name = name_of(child, source))
        symbols.push_back(documented_symbol(child, source, std::move(*name), SymbolKind::Variable,
                                            trimmed_first_line(child, source), parent));
    } else if (is(child, "delegate_declaration")) {
      if (auto name = name_of(child, source))
        symbols.push_back(documented_symbol(child, source, std::move(*name), SymbolKind::TypeAlias,
                                            text_without_semicolons(child, source), parent));
    } else if (is(child, "declaration_list") || is(child, "compilation_unit")) {
      extract_children(child, source, symbols, imports, parent, depth + 1);
    }
  });
}

}  // namespace gax_ast::languages::csharp
