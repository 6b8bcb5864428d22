#include "gax_ast/languages/lua.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::lua {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view without_local(std::string_view text) {
  text = gax_base::trim_white_space(text);
  if (text.size() > 5 && text.starts_with("local ")) text.remove_prefix(6);
  return text;
}

Symbol variable_like(TSNode node, std::string_view source, const std::string& text, std::string name, SymbolKind kind) {
  Symbol s = make_symbol(node, std::move(name), kind, std::string(first_line_of(text)));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

}  // namespace

std::optional<std::string> extract_require_path(std::string_view text) {
  const auto at = text.find("require");
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = text.find_first_of("'\"", at + 7);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(text[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> extract_function_name(TSNode node, std::string_view source) {
  if (auto name = name_of(node, source); name && !name->empty()) return name;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode c) {
    if (found) return;
    if (is(c, "identifier")) {
      std::string text = node_text(c, source);
      if (!text.empty() && text != "local" && text != "function") found = std::move(text);
    } else if (is(c, "dot_index_expression") || is(c, "method_index_expression")) {
      found = node_text(c, source);
    }
  });
  if (found) return found;
  const std::string text = node_text(node, source);
  std::string_view rest = without_local(text);
  if (rest.size() > 8 && rest.starts_with("function ")) rest.remove_prefix(9);
  const auto paren = rest.find('(');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::string_view name = gax_base::trim_white_space(rest.substr(0, paren));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> extract_local_var_name(TSNode node, std::string_view source) {
  if (auto name = name_of(node, source); name && !name->empty()) return name;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode c) {
    if (found || (!is(c, "identifier") && !is(c, "variable_list"))) return;
    const std::string text = node_text(c, source);
    const std::string_view t = gax_base::trim_white_space(text);
    if (!t.empty() && t != "local") found = std::string(t);
  });
  return found;
}

std::optional<std::string> extract_var_name_from_text(std::string_view text) {
  const std::string_view rest = without_local(text);
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = gax_base::trim_white_space(rest.substr(0, eq));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "assignment_statement")) {
      const std::string text = node_text(node, source);
      if (contains(text, "require")) {
        if (auto path = extract_require_path(text)) {
          imports.push_back(make_import(node, std::move(*path), extract_var_name_from_text(text)));
          return;
        }
      }
      auto name = extract_var_name_from_text(text);
      if (!name) return;
      symbols.push_back(variable_like(node, source, text, std::move(*name),
                                      contains(text, "function") ? SymbolKind::Function : SymbolKind::Variable));
    } else if (is(node, "variable_declaration")) {
      const std::string text = node_text(node, source);
      auto name = extract_local_var_name(node, source);
      if (!name) name = extract_var_name_from_text(text);
      if (contains(text, "require")) {
        if (auto path = extract_require_path(text)) {
          imports.push_back(make_import(node, std::move(*path), std::move(name)));
          return;
        }
      }
      if (!name) return;
      const bool function = contains(text, "function") && contains(text, "end");
      symbols.push_back(
          variable_like(node, source, text, std::move(*name), function ? SymbolKind::Function : SymbolKind::Variable));
    } else if (is(node, "function_call")) {
      const std::string text = node_text(node, source);
      if (!gax_base::trim_white_space(text).starts_with("require")) return;
      if (auto path = extract_require_path(text)) imports.push_back(make_import(node, std::move(*path)));
    } else if (is(node, "function_declaration")) {
      auto full = extract_function_name(node, source);
      if (!full) return;
      const std::string_view f = *full;
      const auto first = f.find_first_of(".:");
      const auto last = f.find_last_of(".:");
      std::optional<std::string> parent;
      std::string name(f);
      if (first != std::string_view::npos) {
        parent = std::string(f.substr(0, first));
        name = std::string(f.substr(last + 1));
      }
      Symbol s = make_symbol(node, std::move(name), contains(f, ":") ? SymbolKind::Method : SymbolKind::Function,
                             extract_signature(node, "body", source));
      s.doc_comment = extract_doc_comment(node, source);
      s.parent = std::move(parent);
      symbols.push_back(std::move(s));
    }
  });
  return out;
}

}  // namespace gax_ast::languages::lua
