#include "gax_ast/languages/scala.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::scala {

std::optional<Symbol> extract_type_def(TSNode node, std::string_view source, SymbolKind kind, const Parent& parent,
                                       int depth) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = documented_symbol(node, source, *name, kind, extract_signature(node, "body", source), parent);
  if (const auto body = field(node, "body")) {
    std::vector<Import> dropped;
    for_each_child(*body, [&](TSNode member) { extract_node(member, source, s.children, dropped, *name, depth + 1); });
  }
  return s;
}

void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  if (is(node, "template_body")) {
    for_each_child(node, [&](TSNode c) { extract_node(c, source, symbols, imports, parent, depth + 1); });
  } else if (is(node, "val_definition") || is(node, "var_definition")) {
    auto name_node = field(node, "pattern");
    if (!name_node) name_node = field(node, "name");
    if (!name_node) name_node = first_child_of(node, {"identifier"});
    if (!name_node) return;
    std::string name = node_text(*name_node, source);
    if (name.empty()) return;
    symbols.push_back(documented_symbol(node, source, std::move(name), SymbolKind::Variable,
                                        std::string(gax_base::trim_white_space(first_line_of(node_text(node, source)))),
                                        parent));
  } else if (is(node, "package_clause")) {
    std::string name = strip_statement(node_text(node, source), "package");
    if (name.empty()) return;
    symbols.push_back(make_symbol(node, std::move(name), SymbolKind::Module, trimmed_text(node, source)));
  } else if (is(node, "type_definition")) {
    auto name_node = field(node, "name");
    if (!name_node) name_node = first_child_of(node, {"identifier", "type_identifier"});
    if (!name_node) return;
    symbols.push_back(documented_symbol(node, source, node_text(*name_node, source), SymbolKind::TypeAlias,
                                        trimmed_text(node, source), parent));
  } else if (is(node, "class_definition") || is(node, "object_definition")) {
    if (auto s = extract_type_def(node, source, SymbolKind::Class, parent, depth)) symbols.push_back(std::move(*s));
  } else if (is(node, "trait_definition")) {
    if (auto s = extract_type_def(node, source, SymbolKind::Trait, parent, depth)) symbols.push_back(std::move(*s));
  } else if (is(node, "import_declaration")) {
    imports.push_back(make_import(node, strip_statement(node_text(node, source), "import")));
  } else if (is(node, "function_definition")) {
    auto name = name_of(node, source);
    if (!name) return;
    symbols.push_back(documented_symbol(node, source, std::move(*name),
                                        parent ? SymbolKind::Method : SymbolKind::Function,
                                        extract_signature(node, "body", source), parent));
  }
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_item(ts_tree_root_node(tree),
                [&](TSNode node) { extract_node(node, source, out.first, out.second, std::nullopt, 0); });
  return out;
}

}  // namespace gax_ast::languages::scala
