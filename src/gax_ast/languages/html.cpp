#include "gax_ast/languages/html.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::html {

std::optional<std::string> find_attribute_value(TSNode start_tag, const char* name, std::string_view source) {
  std::optional<std::string> value;
  for_each_child(start_tag, [&](TSNode attribute) {
    if (value || !is(attribute, "attribute")) return;
    const auto attribute_name = first_child_of(attribute, {"attribute_name"});
    if (!attribute_name || node_text(*attribute_name, source) != name) return;
    const auto quoted = first_child_of(attribute, {"quoted_attribute_value"});
    if (!quoted) return;
    const std::string text = node_text(*quoted, source);
    std::string_view v = text;
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    while (v.starts_with('\'')) v.remove_prefix(1);
    while (v.ends_with('\'')) v.remove_suffix(1);
    value = std::string(v);
  });
  return value;
}

void visit_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                int depth) {
  if (depth > kMaxNesting) return;
  for_each_child(node, [&](TSNode child) {
    if (is(child, "script_element")) {
      const auto tag = first_child_of(child, {"start_tag"});
      std::optional<std::string> src;
      if (tag) src = find_attribute_value(*tag, "src", source);
      if (src)
        imports.push_back(make_import(child, std::move(*src)));
      else
        symbols.push_back(make_symbol(child, "script", SymbolKind::Module, std::string()));
    } else if (is(child, "style_element")) {
      symbols.push_back(make_symbol(child, "style", SymbolKind::Module, std::string()));
    } else if (is(child, "element")) {
      if (const auto tag = first_child_of(child, {"start_tag"})) {
        const auto tag_name_node = first_child_of(*tag, {"tag_name"});
        const std::string tag_name = tag_name_node ? gax_base::ascii_lower(node_text(*tag_name_node, source)) : "";
        if (tag_name == "template")
          symbols.push_back(make_symbol(child, "template", SymbolKind::Module, std::string()));
        if (tag_name == "link") {
          if (auto href = find_attribute_value(*tag, "href", source)) imports.push_back(make_import(child, *href));
        }
        if (auto id = find_attribute_value(*tag, "id", source))
          symbols.push_back(make_symbol(child, std::move(*id), SymbolKind::Variable, "<" + tag_name + ">"));
      }
      visit_node(child, source, symbols, imports, depth + 1);
    } else {
      visit_node(child, source, symbols, imports, depth + 1);
    }
  });
}

}  // namespace gax_ast::languages::html
