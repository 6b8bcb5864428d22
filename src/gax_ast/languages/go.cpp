#include "gax_ast/languages/go.hpp"

namespace gax_ast::languages::go {

namespace {

void type_spec(TSNode spec, TSNode declaration, std::string_view source, std::vector<Symbol>& symbols) {
  auto name = name_of(spec, source);
  if (!name) return;
  const auto type = field(spec, "type");
  if (!type) return;
  SymbolKind kind = SymbolKind::TypeAlias;
  if (is(*type, "struct_type"))
    kind = SymbolKind::Struct;
  else if (is(*type, "interface_type"))
    kind = SymbolKind::Interface;
  Symbol s = make_symbol(spec, *name, kind, node_text(spec, source));
  s.doc_comment = extract_doc_comment(declaration, source);
  if (kind == SymbolKind::Interface) {
    for_each_child(*type, [&](TSNode element) {
      if (!is(element, "method_elem")) return;
      auto method = name_of(element, source);
      if (!method) return;
      Symbol m = make_symbol(element, std::move(*method), SymbolKind::Method, node_text(element, source));
      m.doc_comment = extract_doc_comment(element, source);
      m.parent = *name;
      s.children.push_back(std::move(m));
    });
  }
  symbols.push_back(std::move(s));
}

void value_spec(TSNode spec, std::string_view source, std::vector<Symbol>& symbols) {
  auto name = name_of(spec, source);
  if (!name || name->empty()) return;
  Symbol s = make_symbol(spec, std::move(*name), SymbolKind::Variable, node_text(spec, source));
  s.doc_comment = extract_doc_comment(spec, source);
  symbols.push_back(std::move(s));
}

}  // namespace

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "function_declaration") || is(node, "method_declaration")) {
      auto name = name_of(node, source);
      if (!name) return;
      const bool method = is(node, "method_declaration");
      Symbol s = make_symbol(node, std::move(*name), method ? SymbolKind::Method : SymbolKind::Function,
                             extract_signature(node, "body", source));
      s.doc_comment = extract_doc_comment(node, source);
      if (method) {
        if (const auto receiver = field(node, "receiver")) s.parent = node_text(*receiver, source);
      }
      symbols.push_back(std::move(s));
    } else if (is(node, "type_declaration")) {
      for_each_child(node, [&](TSNode spec) {
        if (is(spec, "type_spec")) type_spec(spec, node, source, symbols);
      });
    } else if (is(node, "var_declaration") || is(node, "const_declaration")) {
      for_each_child(node, [&](TSNode spec) {
        if (is(spec, "var_spec") || is(spec, "const_spec")) value_spec(spec, source, symbols);
      });
    } else if (is(node, "import_declaration")) {
      imports.push_back(make_import(node, node_text(node, source)));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::go
