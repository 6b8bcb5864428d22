#include "gax_ast/languages/ruby.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::ruby {

namespace {

std::optional<std::string> require_path(TSNode call, std::string_view source) {
  const auto method = field(call, "method");
  if (!method) return std::nullopt;
  const std::string name = node_text(*method, source);
  if (name != "require" && name != "require_relative") return std::nullopt;
  const auto arguments = field(call, "arguments");
  if (!arguments) return std::nullopt;
  const std::string text = node_text(*arguments, source);
  std::string_view path = text;
  while (path.starts_with('(')) path.remove_prefix(1);
  while (path.ends_with(')')) path.remove_suffix(1);
  path = gax_base::trim_white_space(path);
  for (char quote : {'"', '\''}) {
    while (path.starts_with(quote)) path.remove_prefix(1);
    while (path.ends_with(quote)) path.remove_suffix(1);
  }
  return std::string(path);
}

}  // namespace

void extract_children(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const std::optional<std::string>& parent, int depth) {
  if (depth > kMaxNesting) return;
  for_each_item(node, [&](TSNode child) {
    std::optional<Symbol> s;
    if (is(child, "call")) {
      if (auto path = require_path(child, source)) imports.push_back(make_import(child, std::move(*path)));
      return;
    }
    if (is(child, "class") || is(child, "module")) {
      auto name = name_of(child, source);
      if (!name) return;
      const bool is_class = is(child, "class");
      const auto body = field(child, "body");
      std::string signature = !is_class ? "module " + *name
                              : body    ? extract_signature(child, "body", source)
                                        : trimmed_first_line(child, source);
      s = make_symbol(child, *name, is_class ? SymbolKind::Class : SymbolKind::Module, std::move(signature));
      if (body) {
        std::vector<Import> dropped;
        extract_children(*body, source, s->children, dropped, *name, depth + 1);
      }
    } else if (is(child, "method") || is(child, "singleton_method")) {
      auto name = name_of(child, source);
      if (!name) return;
      const SymbolKind kind = parent || is(child, "singleton_method") ? SymbolKind::Method : SymbolKind::Function;
      s = make_symbol(child, std::move(*name), kind, extract_signature(child, "body", source));
    } else if (is(child, "assignment")) {
      const auto left = field(child, "left");
      if (!left) return;
      std::string name = node_text(*left, source);
      if (name.empty() || name[0] < 'A' || name[0] > 'Z') return;
      s = make_symbol(child, std::move(name), SymbolKind::Variable, node_text(child, source));
    } else {
      return;
    }
    s->doc_comment = extract_doc_comment(child, source);
    s->parent = parent;
    symbols.push_back(std::move(*s));
  });
}

}  // namespace gax_ast::languages::ruby
