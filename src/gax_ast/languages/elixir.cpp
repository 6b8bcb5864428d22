#include "gax_ast/languages/elixir.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::elixir {

namespace {

std::string trimmed(std::string_view t) { return std::string(gax_base::trim_white_space(t)); }

std::optional<TSNode> arguments_of(TSNode call) {
  std::optional<TSNode> found;
  for_each_child(call, [&](TSNode c) {
    if (!found && is(c, "arguments")) found = c;
  });
  return found;
}

std::optional<std::string> call_name(TSNode call, std::string_view source, const std::string& text) {
  if (const auto target = field(call, "target")) {
    std::string t = trimmed(node_text(*target, source));
    if (!t.empty()) return t;
  }
  if (ts_node_child_count(call) > 0) {
    const TSNode first = ts_node_child(call, 0);
    if (is(first, "atom") || is(first, "identifier")) {
      std::string t = trimmed(node_text(first, source));
      if (!t.empty()) return t;
    }
  }
  const auto words = gax_base::split_white_space(text);
  if (!words.empty()) return std::string(words.front());
  return std::nullopt;
}

bool is_def_keyword(std::string_view t) { return t == "def" || t == "defp" || t == "defmacro" || t == "defmacrop"; }

std::optional<std::string> module_name(TSNode call, std::string_view source, const std::string& text) {
  if (const auto args = arguments_of(call)) {
    std::optional<std::string> name;
    for_each_child(*args, [&](TSNode c) {
      if (name || (!is(c, "dot") && !is(c, "identifier") && !is(c, "alias"))) return;
      std::string t = trimmed(node_text(c, source));
      if (!t.empty() && t != "do") name = std::move(t);
    });
    if (name) return name;
  }
  {
    bool seen = false;
    std::optional<std::string> name;
    for_each_child(call, [&](TSNode c) {
      if (name) return;
      const std::string t = trimmed(node_text(c, source));
      if (!seen) {
        seen = t == "defmodule";
        return;
      }
      if (is(c, "do_block") || t.empty() || t == "do") return;
      const auto words = gax_base::split_white_space(t);
      name = words.empty() ? t : std::string(words.front());
    });
    if (name) return name;
  }
  if (std::string_view(text).starts_with("defmodule ")) {
    const std::string_view rest = std::string_view(text).substr(10);
    const auto end = rest.find_first_of(" \n");
    if (end != std::string_view::npos) return trimmed(rest.substr(0, end));
  }
  return std::nullopt;
}

std::string import_path(TSNode call, std::string_view source, const std::string& text) {
  if (const auto args = arguments_of(call)) {
    std::optional<std::string> path;
    for_each_child(*args, [&](TSNode c) {
      if (path || (!is(c, "dot") && !is(c, "atom") && !is(c, "alias") && !is(c, "identifier"))) return;
      std::string t = trimmed(node_text(c, source));
      if (!t.empty()) path = std::move(t);
    });
    if (path) return *path;
  }
  const std::string t = trimmed(text);
  for (std::string_view prefix : {"use ", "import ", "alias ", "require "}) {
    if (!std::string_view(t).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(t).substr(prefix.size());
    rest = rest.substr(0, std::min(rest.find(','), rest.find('\n')));
    return trimmed(rest);
  }
  return t;
}

}  // namespace

std::string_view first_line(std::string_view text) { return first_line_of(text); }

std::optional<std::string> extract_def_name(TSNode node, std::string_view source, std::string_view text) {
  if (const auto args = arguments_of(node)) {
    std::optional<std::string> name;
    for_each_child(*args, [&](TSNode c) {
      if (name) return;
      if (is(c, "identifier")) {
        std::string t = trimmed(node_text(c, source));
        if (!t.empty()) name = std::move(t);
      } else if (is(c, "call")) {
        if (const auto target = field(c, "target")) {
          std::string t = trimmed(node_text(*target, source));
          if (!t.empty()) {
            name = std::move(t);
            return;
          }
        }
        if (ts_node_child_count(c) > 0) {
          std::string t = trimmed(node_text(ts_node_child(c, 0), source));
          if (!t.empty() && t != "(") name = std::move(t);
        }
      }
    });
    if (name) return name;
  }
  {
    bool seen = false;
    std::optional<std::string> name;
    for_each_child(node, [&](TSNode c) {
      if (name) return;
      const std::string t = trimmed(node_text(c, source));
      if (is_def_keyword(t)) {
        seen = true;
        return;
      }
      if (!seen || (!is(c, "call") && !is(c, "identifier"))) return;
      if (const auto target = field(c, "target")) {
        name = trimmed(node_text(*target, source));
        return;
      }
      const std::string whole = node_text(c, source);
      std::string cut = trimmed(std::string_view(whole).substr(0, whole.find('(')));
      if (!cut.empty()) name = std::move(cut);
    });
    if (name) return name;
  }
  const std::string t = trimmed(text);
  std::string_view rest = t;
  bool matched = false;
  for (std::string_view prefix : {"defmacrop ", "defmacro ", "defp ", "def "}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  const auto end = rest.find_first_of(" (\n,");
  if (end == std::string_view::npos) return std::nullopt;
  std::string name = trimmed(rest.substr(0, end));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<Symbol> extract_def(TSNode node, std::string_view source, const Parent& parent) {
  const std::string text = node_text(node, source);
  auto name = extract_def_name(node, source, text);
  if (!name) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), SymbolKind::Function, std::string(first_line(text)));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

void extract_defmodule(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                       int depth) {
  const std::string text = node_text(node, source);
  const std::string name = module_name(node, source, text).value_or("?");
  Symbol module = make_symbol(node, name, SymbolKind::Module, std::string(first_line(text)));
  std::vector<Import> own;
  walk_do_block(node, source, module.children, own, name, depth + 1);
  for (auto& i : own) imports.push_back(std::move(i));
  module.doc_comment = extract_doc_comment(node, source);
  symbols.push_back(std::move(module));
}

void walk_do_block(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                   const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  for_each_child(node, [&](TSNode child) {
    if (is(child, "do") || is(child, "body") || is(child, "do_block") || is(child, "arguments") ||
        is(child, "stab_clause")) {
      walk_do_block(child, source, symbols, imports, parent, depth + 1);
    } else if (is(child, "call")) {
      extract_call(child, source, symbols, imports, parent, depth + 1);
    } else {
      for_each_child(child, [&](TSNode grandchild) {
        if (is(grandchild, "call") || is(grandchild, "do_block") || is(grandchild, "body"))
          walk_do_block(grandchild, source, symbols, imports, parent, depth + 1);
      });
    }
  });
}

void extract_call(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  const std::string text = node_text(node, source);
  const auto name = call_name(node, source, text);
  const std::string_view n = name ? std::string_view(*name) : std::string_view();
  if (is_def_keyword(n)) {
    if (auto s = extract_def(node, source, parent)) symbols.push_back(std::move(*s));
  } else if (n == "defmodule") {
    extract_defmodule(node, source, symbols, imports, depth);
  } else if (n == "defstruct") {
    if (!parent) return;
    Symbol s = make_symbol(node, *parent, SymbolKind::Struct, std::string(first_line(text)));
    s.doc_comment = extract_doc_comment(node, source);
    s.parent = parent;
    symbols.push_back(std::move(s));
  } else if (n == "alias" || n == "import" || n == "require" || n == "use") {
    imports.push_back(make_import(node, import_path(node, source, text)));
  } else {
    for_each_child(node, [&](TSNode c) {
      if (is(c, "call") || is(c, "do_block") || is(c, "arguments"))
        extract_node(c, source, symbols, imports, parent, depth + 1);
    });
  }
}

void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  if (is(node, "call")) {
    extract_call(node, source, symbols, imports, parent, depth);
    return;
  }
  for_each_child(node, [&](TSNode c) { extract_node(c, source, symbols, imports, parent, depth + 1); });
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_item(ts_tree_root_node(tree),
                [&](TSNode node) { extract_node(node, source, out.first, out.second, std::nullopt, 0); });
  return out;
}

}  // namespace gax_ast::languages::elixir
