#include "gax_ast/languages/common.hpp"

#include <algorithm>

#include "gax_base/unicode.hpp"

namespace gax_ast::types {

Span Span::from_node(const TSNode& node) {
  const TSPoint s = ts_node_start_point(node);
  const TSPoint e = ts_node_end_point(node);
  return Span{ts_node_start_byte(node), ts_node_end_byte(node), {s.row, s.column}, {e.row, e.column}};
}

}  // namespace gax_ast::types

namespace gax_ast::languages {

namespace {

std::string_view bytes_of(std::string_view source, std::uint32_t from, std::uint32_t to) {
  if (from > to || to > source.size()) return {};
  return source.substr(from, to - from);
}

std::string valid_or_empty(std::string_view bytes) {
  if (!gax_base::is_valid_utf8(bytes)) return {};
  return std::string(bytes);
}

}  // namespace

std::string node_text(TSNode node, std::string_view source) {
  return valid_or_empty(bytes_of(source, ts_node_start_byte(node), ts_node_end_byte(node)));
}

std::string extract_signature(TSNode node, const char* field_name, std::string_view source) {
  const auto body = field(node, field_name);
  if (!body) return node_text(node, source);
  const std::string_view head = bytes_of(source, ts_node_start_byte(node), ts_node_start_byte(*body));
  if (!gax_base::is_valid_utf8(head)) return {};
  return std::string(gax_base::trim_white_space(head));
}

TSNode prev_sibling(TSNode node) {
  for (const SiblingWindow* w = g_sibling_window; w != nullptr; w = w->outer) {
    const unsigned first = w->count > SiblingWindow::kSize ? w->count - SiblingWindow::kSize : 0;
    // The node being visited: its previous sibling is the last one passed.
    if (ts_node_eq(w->current, node) && w->count > 0 && !ts_node_is_null(w->current))
      return w->recent[(w->count - 1) % SiblingWindow::kSize];
    // One of the recent ones, with an earlier one still in the window.
    for (unsigned i = first + 1; i < w->count; ++i) {
      if (ts_node_eq(w->recent[i % SiblingWindow::kSize], node)) return w->recent[(i - 1) % SiblingWindow::kSize];
    }
  }
  return ts_node_prev_sibling(node);
}

std::optional<std::string> extract_doc_comment(TSNode node, std::string_view source) {
  std::vector<std::string> comments;
  TSNode sibling = prev_sibling(node);
  while (!ts_node_is_null(sibling)) {
    if (is(sibling, "decorator") || is(sibling, "attribute_item")) {
      sibling = prev_sibling(sibling);
      continue;
    }
    if (!is(sibling, "comment") && !is(sibling, "line_comment") && !is(sibling, "block_comment")) break;
    std::string text = node_text(sibling, source);
    if (text.size() < 3) break;
    const std::string_view t = text;
    if (!t.starts_with("///") && !t.starts_with("/**") && !t.starts_with("## ")) break;
    comments.push_back(std::move(text));
    sibling = prev_sibling(sibling);
  }
  if (comments.empty()) return std::nullopt;
  std::reverse(comments.begin(), comments.end());
  std::string joined;
  for (std::size_t i = 0; i < comments.size(); ++i) {
    if (i) joined += '\n';
    joined += comments[i];
  }
  return joined;
}

std::string_view first_line_of(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  text = text.substr(0, nl);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

std::string text_before(TSNode node, TSNode end, std::string_view source) {
  const std::string_view head = bytes_of(source, ts_node_start_byte(node), ts_node_start_byte(end));
  if (!gax_base::is_valid_utf8(head)) return {};
  return std::string(gax_base::trim_white_space(head));
}

std::string without_trailing_semicolons(std::string_view text) {
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(gax_base::trim_white_space(text));
}

bool is_constant_name(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool valid = true;
    const char32_t c = gax_base::next_code_point(text, pos, valid);
    if (!valid) return false;
    if (c != U'_' && !gax_base::is_uppercase(c)) return false;
  }
  return true;
}

Symbol make_symbol(TSNode node, std::string name, SymbolKind kind, std::optional<std::string> signature) {
  Symbol s;
  s.name = std::move(name);
  s.signature = std::move(signature);
  s.span = Span::from_node(node);
  s.kind = kind;
  return s;
}

std::optional<TSNode> first_child_of(TSNode node, std::initializer_list<const char*> kinds) {
  std::optional<TSNode> found;
  for_each_child(node, [&](TSNode child) {
    if (found) return;
    for (const char* k : kinds) {
      if (is(child, k)) {
        found = child;
        return;
      }
    }
  });
  return found;
}

std::optional<std::string> first_child_text(TSNode node, std::string_view source,
                                            std::initializer_list<const char*> kinds) {
  const auto child = first_child_of(node, kinds);
  if (!child) return std::nullopt;
  std::string text = node_text(*child, source);
  if (text.empty()) return std::nullopt;
  return text;
}

Symbol documented_symbol(TSNode node, std::string_view source, std::string name, SymbolKind kind,
                         std::optional<std::string> signature, std::optional<std::string> parent) {
  Symbol s = make_symbol(node, std::move(name), kind, std::move(signature));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = std::move(parent);
  return s;
}

std::string text_without_semicolons(TSNode node, std::string_view source) {
  return without_trailing_semicolons(node_text(node, source));
}

std::string trimmed_first_line(TSNode node, std::string_view source) {
  const std::string whole = node_text(node, source);
  return std::string(gax_base::trim_white_space(first_line_of(whole)));
}

std::string trimmed_text(TSNode node, std::string_view source) {
  return std::string(gax_base::trim_white_space(node_text(node, source)));
}

std::string strip_statement(std::string_view text, std::string_view keyword) {
  while (!keyword.empty() && text.starts_with(keyword)) text.remove_prefix(keyword.size());
  return without_trailing_semicolons(gax_base::trim_white_space(text));
}

Import make_import(TSNode node, std::string path, std::optional<std::string> alias) {
  return Import{std::move(path), std::move(alias), Span::from_node(node)};
}

}  // namespace gax_ast::languages
