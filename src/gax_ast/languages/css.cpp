#include "gax_ast/languages/css.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::css {

namespace {

// The path an import statement names: in url(...), else in double quotes, else in apostrophes,
// else the whole statement.
std::string import_path(const std::string& text) {
  const std::string_view t = text;
  if (const auto url = t.find("url("); url != std::string_view::npos) {
    std::string_view rest = t.substr(url + 4);
    while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
    if (const auto end = rest.find_first_of(")'\""); end != std::string_view::npos)
      return std::string(rest.substr(0, end));
  }
  for (char quote : {'"', '\''}) {
    const auto open = t.find(quote);
    if (open == std::string_view::npos) continue;
    const auto close = t.find(quote, open + 1);
    if (close != std::string_view::npos) return std::string(t.substr(open + 1, close - open - 1));
  }
  return text;
}

}  // namespace

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "rule_set")) {
      for_each_child(node, [&](TSNode selectors) {
        if (!is(selectors, "selectors")) return;
        const std::string text = node_text(selectors, source);
        std::string_view rest = text;
        while (true) {
          const auto comma = rest.find(',');
          const std::string_view piece = gax_base::trim_white_space(rest.substr(0, comma));
          if (!piece.empty() && (piece.front() == '.' || piece.front() == '#'))
            symbols.push_back(make_symbol(node, std::string(piece), SymbolKind::Variable, std::string(piece)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      });
    } else if (is(node, "media_statement")) {
      const std::string text = node_text(node, source);
      const std::string name(gax_base::trim_white_space(std::string_view(text).substr(0, text.find('{'))));
      symbols.push_back(make_symbol(node, name, SymbolKind::Module, name));
    } else if (is(node, "keyframes_statement")) {
      std::optional<std::string> name;
      for_each_child(node, [&](TSNode c) {
        if (!name && is(c, "keyframes_name")) name = node_text(c, source);
      });
      if (!name) return;
      std::string signature = "@keyframes " + *name;
      symbols.push_back(make_symbol(node, std::move(*name), SymbolKind::Function, std::move(signature)));
    } else if (is(node, "import_statement")) {
      imports.push_back(make_import(node, import_path(node_text(node, source))));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::css
