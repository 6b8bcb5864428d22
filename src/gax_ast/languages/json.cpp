#include "gax_ast/languages/json.hpp"

namespace gax_ast::languages::json {

void extract_object_keys(TSNode object, std::string_view source, std::vector<Symbol>& symbols, bool descend) {
  for_each_child(object, [&](TSNode pair) {
    if (!is(pair, "pair")) return;
    const auto key = field(pair, "key");
    if (!key) return;
    std::string text = node_text(*key, source);
    std::string_view name = text;
    while (name.starts_with('"')) name.remove_prefix(1);
    while (name.ends_with('"')) name.remove_suffix(1);
    const auto value = field(pair, "value");
    Symbol s;
    if (!value) {
      s = make_symbol(pair, std::string(name), SymbolKind::Variable, std::string());
    } else if (is(*value, "object")) {
      s = make_symbol(pair, std::string(name), SymbolKind::Module, std::string());
      // Only one level down, so the recursion is two calls deep whatever the input's nesting.
      if (descend) extract_object_keys(*value, source, s.children, false);
    } else {
      s = make_symbol(pair, std::string(name), SymbolKind::Variable, node_text(*value, source));
    }
    symbols.push_back(std::move(s));
  });
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "object")) extract_object_keys(node, source, out.first, true);
  });
  return out;
}

}  // namespace gax_ast::languages::json
