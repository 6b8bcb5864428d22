#include "gax_ast/languages/languages.hpp"

#include <algorithm>

#include "gax_ast/languages/bash.hpp"
#include "gax_ast/languages/c.hpp"
#include "gax_ast/languages/cpp.hpp"
#include "gax_ast/languages/csharp.hpp"
#include "gax_ast/languages/css.hpp"
#include "gax_ast/languages/dart.hpp"
#include "gax_ast/languages/elixir.hpp"
#include "gax_ast/languages/go.hpp"
#include "gax_ast/languages/haskell.hpp"
#include "gax_ast/languages/html.hpp"
#include "gax_ast/languages/java.hpp"
#include "gax_ast/languages/kotlin.hpp"
#include "gax_ast/languages/lua.hpp"
#include "gax_ast/languages/json.hpp"
#include "gax_ast/languages/php.hpp"
#include "gax_ast/languages/python.hpp"
#include "gax_ast/languages/r.hpp"
#include "gax_ast/languages/ruby.hpp"
#include "gax_ast/languages/rust.hpp"
#include "gax_ast/languages/scala.hpp"
#include "gax_ast/languages/swift.hpp"
#include "gax_ast/languages/typescript.hpp"
#include "gax_ast/languages/zig.hpp"
#include "gax_base/unicode.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_html(void);
}

namespace gax_ast::types {

Span Span::from_node(const TSNode& node) {
  const TSPoint s = ts_node_start_point(node);
  const TSPoint e = ts_node_end_point(node);
  return Span{ts_node_start_byte(node), ts_node_end_byte(node), {s.row, s.column}, {e.row, e.column}};
}

}  // namespace gax_ast::types

namespace gax_ast::languages {

const TSLanguage* grammar(Language language) {
  switch (language) {
    case Language::Rust: return tree_sitter_rust();
    case Language::Python: return tree_sitter_python();
    case Language::TypeScript: return tree_sitter_tsx();
    case Language::JavaScript: return tree_sitter_javascript();
    case Language::Go: return tree_sitter_go();
    case Language::CSharp: return tree_sitter_c_sharp();
    case Language::Java: return tree_sitter_java();
    case Language::Ruby: return tree_sitter_ruby();
    case Language::Php: return tree_sitter_php();
    case Language::Swift: return tree_sitter_swift();
    case Language::Kotlin: return tree_sitter_kotlin();
    case Language::Scala: return tree_sitter_scala();
    case Language::Bash: return tree_sitter_bash();
    case Language::Dart: return tree_sitter_dart();
    case Language::Zig: return tree_sitter_zig();
    case Language::Lua: return tree_sitter_lua();
    case Language::R: return tree_sitter_r();
    case Language::Elixir: return tree_sitter_elixir();
    case Language::Haskell: return tree_sitter_haskell();
    case Language::Html: return tree_sitter_html();
    case Language::Css: return tree_sitter_css();
    case Language::C: return tree_sitter_c();
    case Language::Cpp: return tree_sitter_cpp();
    case Language::Json: return tree_sitter_json();
    default: return nullptr;
  }
}

Extracted extract_symbols(Language language, const TSTree* tree, std::string_view source) {
  switch (language) {
    case Language::Rust: return rust::extract(tree, source);
    case Language::Python: return python::extract(tree, source);
    case Language::TypeScript: return typescript::extract(tree, source);
    case Language::JavaScript: return javascript::extract(tree, source);
    case Language::Go: return go::extract(tree, source);
    case Language::CSharp: {
      Extracted out;
      csharp::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Java: return java::extract(tree, source);
    case Language::Ruby: {
      Extracted out;
      ruby::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Php: {
      Extracted out;
      php::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Swift: {
      Extracted out;
      swift::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Kotlin: return kotlin::extract(tree, source);
    case Language::Scala: return scala::extract(tree, source);
    case Language::Bash: return bash::extract(tree, source);
    case Language::Dart: return dart::extract(tree, source);
    case Language::Zig: return zig::extract(tree, source);
    case Language::Lua: return lua::extract(tree, source);
    case Language::R: return r::extract(tree, source);
    case Language::Elixir: return elixir::extract(tree, source);
    case Language::Haskell: return haskell::extract(tree, source);
    case Language::Html: {
      Extracted out;
      html::visit_node(ts_tree_root_node(tree), source, out.first, out.second);
      return out;
    }
    case Language::Css: return css::extract(tree, source);
    case Language::C: return c::extract(tree, source);
    case Language::Cpp: return cpp::extract(tree, source);
    case Language::Json: return json::extract(tree, source);
    default: return {};
  }
}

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

Import make_import(TSNode node, std::string path, std::optional<std::string> alias) {
  return Import{std::move(path), std::move(alias), Span::from_node(node)};
}

}  // namespace gax_ast::languages
