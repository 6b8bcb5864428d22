#include "gax_ast/languages/rust.hpp"

namespace gax_ast::languages::rust {

namespace {

// The use declaration's text without its leading "use " words and trailing semicolons.
std::string use_path(std::string text) {
  std::string_view t = text;
  while (t.starts_with("use ")) t.remove_prefix(4);
  while (t.ends_with(';')) t.remove_suffix(1);
  return std::string(t);
}

std::optional<Symbol> named_item(TSNode node, std::string_view source, SymbolKind kind, std::string signature) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), kind, std::move(signature));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

Symbol impl_item(TSNode node, std::string_view source) {
  const auto type = field(node, "type");
  std::string name = type ? node_text(*type, source) : std::string("Unknown");
  Symbol s = make_symbol(node, name, SymbolKind::Impl, extract_signature(node, "body", source));
  s.doc_comment = extract_doc_comment(node, source);
  if (const auto body = field(node, "body")) {
    const std::optional<std::string> parent = name;
    for_each_child(*body, [&](TSNode member) {
      if (!is(member, "function_item")) return;
      if (auto m = extract_function(member, source, parent)) s.children.push_back(std::move(*m));
    });
  }
  return s;
}

}  // namespace

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const std::optional<std::string>& parent) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                         extract_signature(node, "body", source));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "function_item")) {
      add(extract_function(node, source, std::nullopt));
    } else if (is(node, "struct_item")) {
      add(named_item(node, source, SymbolKind::Struct, extract_signature(node, "body", source)));
    } else if (is(node, "enum_item")) {
      add(named_item(node, source, SymbolKind::Enum, extract_signature(node, "body", source)));
    } else if (is(node, "trait_item")) {
      add(named_item(node, source, SymbolKind::Trait, extract_signature(node, "body", source)));
    } else if (is(node, "impl_item")) {
      symbols.push_back(impl_item(node, source));
    } else if (is(node, "type_item")) {
      add(named_item(node, source, SymbolKind::TypeAlias, node_text(node, source)));
    } else if (is(node, "const_item") || is(node, "static_item")) {
      add(named_item(node, source, SymbolKind::Variable, extract_signature(node, "value", source)));
    } else if (is(node, "mod_item")) {
      if (auto name = name_of(node, source)) add(named_item(node, source, SymbolKind::Module, "mod " + *name));
    } else if (is(node, "use_declaration")) {
      imports.push_back(make_import(node, use_path(node_text(node, source))));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::rust
