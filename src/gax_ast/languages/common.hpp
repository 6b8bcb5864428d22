// What the extractors share: node text, signatures, doc comments, spans, the walk over a node's
// children, and the small builders of Symbols and Imports. Every language file includes this and
// nothing of the dispatch (languages.hpp), which includes the language files.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_ast/types.hpp"

namespace gax_ast::languages {

using types::Import;
using types::Language;
using types::Span;
using types::Symbol;
using types::SymbolKind;

using Extracted = std::pair<std::vector<Symbol>, std::vector<Import>>;

// How deep an extractor that follows nesting (object in object, namespace in namespace) goes
// before it stops descending: deep input must not exhaust the stack.
inline constexpr int kMaxNesting = 256;

// The source bytes of the node; empty when they are not valid UTF-8. Not trimmed.
std::string node_text(TSNode node, std::string_view source);

// The node's head: the bytes up to the child under `field`, trimmed of white space at both ends;
// the node's whole text (untrimmed) when it has no such child.
std::string extract_signature(TSNode node, const char* field, std::string_view source);

// The "///", "/**" or "## " comments right above the node (attributes and decorators passed
// over), in source order, joined by "\n"; absent when there are none.
std::optional<std::string> extract_doc_comment(TSNode node, std::string_view source);

// ---- Small tree helpers ---------------------------------------------------------------------

inline bool is(TSNode node, const char* kind) { return std::strcmp(ts_node_type(node), kind) == 0; }

// The child under a grammar field, absent when there is none.
inline std::optional<TSNode> field(TSNode node, const char* name) {
  const TSNode child = ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// The last few children a walk has passed, so the previous sibling of a node being visited is at
// hand: the runtime finds a previous sibling by walking the parent's children from the first,
// which over a file's top level costs time quadratic in its length.
struct SiblingWindow {
  static constexpr unsigned kSize = 8;
  TSNode recent[kSize];
  unsigned count = 0;  // children passed so far; the last kSize of them are in `recent`
  TSNode current{};
  SiblingWindow* outer = nullptr;
};
inline thread_local SiblingWindow* g_sibling_window = nullptr;

// The node's previous sibling, named or not (a null node when it has none).
TSNode prev_sibling(TSNode node);

// Every direct child, named or not, in source order.
template <class F>
void for_each_child(TSNode node, F&& f) {
  SiblingWindow window;
  window.outer = g_sibling_window;
  struct Restore {
    SiblingWindow* outer;
    ~Restore() { g_sibling_window = outer; }
  } restore{window.outer};
  g_sibling_window = &window;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  struct Release {
    TSTreeCursor* c;
    ~Release() { ts_tree_cursor_delete(c); }
  } release{&cursor};
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      window.current = child;
      f(child);
      window.recent[window.count % SiblingWindow::kSize] = child;
      ++window.count;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

// Every direct child as for_each_child gives it, except that the children of an error node stand
// in its place: the parser wraps what it cannot read in such a node together with the declarations
// around it (often the whole rest of the file), and those are still worth outlining.
template <class F>
void for_each_item(TSNode node, F&& f, int depth = 0) {
  for_each_child(node, [&](TSNode child) {
    if (ts_node_is_error(child) && depth < kMaxNesting) {
      for_each_item(child, f, depth + 1);
    } else {
      f(child);
    }
  });
}

// The text of the node's "name" field; absent when the node has none.
inline std::optional<std::string> name_of(TSNode node, std::string_view source) {
  const auto n = field(node, "name");
  if (!n) return std::nullopt;
  return node_text(*n, source);
}

// The text up to its first line feed, without it and without a carriage return just before it;
// a text without a line feed whole.
std::string_view first_line_of(std::string_view text);

// The text up to (not including) `end`'s start byte, from `node`'s start, trimmed; empty when not
// valid UTF-8.
std::string text_before(TSNode node, TSNode end, std::string_view source);

// The text without its trailing semicolons, trimmed.
std::string without_trailing_semicolons(std::string_view text);

// Whether every character is an uppercase letter or "_" (true for the empty text).
bool is_constant_name(std::string_view text);

// The first direct child of one of the kinds, if any. The one walk for "the child of this kind":
// every extractor asks it rather than keeping a loop of its own.
std::optional<TSNode> first_child_of(TSNode node, std::initializer_list<const char*> kinds);

// The text of that child; absent when there is none or its text is empty (a name the parser
// invented, or bytes that are not UTF-8).
std::optional<std::string> first_child_text(TSNode node, std::string_view source,
                                            std::initializer_list<const char*> kinds);

// A Symbol over `node` with the doc comment above it and the given parent.
Symbol documented_symbol(TSNode node, std::string_view source, std::string name, SymbolKind kind,
                         std::optional<std::string> signature, std::optional<std::string> parent = std::nullopt);

// The node's text without its trailing semicolons, trimmed.
std::string text_without_semicolons(TSNode node, std::string_view source);

// The first line of the node's text, trimmed.
std::string trimmed_first_line(TSNode node, std::string_view source);

// The node's text, trimmed.
std::string trimmed_text(TSNode node, std::string_view source);

// A statement's text without every leading repetition of `keyword` and without its trailing
// semicolons, trimmed (`import a.b;` gives "a.b" for the keyword "import").
std::string strip_statement(std::string_view text, std::string_view keyword);

// A Symbol over `node` with no parent, no children and no doc comment.
Symbol make_symbol(TSNode node, std::string name, SymbolKind kind, std::optional<std::string> signature);

Import make_import(TSNode node, std::string path, std::optional<std::string> alias = std::nullopt);

}  // namespace gax_ast::languages
