#include "gax_ast/languages/haskell.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::haskell {

namespace {

std::string first_line(TSNode node, std::string_view source) {
  return std::string(first_line_of(node_text(node, source)));
}

// The "name" field's text (even when empty); without the field, the first named child of the
// kinds.
std::optional<std::string> decl_name(TSNode node, std::string_view source, std::initializer_list<const char*> kinds) {
  if (auto name = name_of(node, source)) return name;
  return first_child_text(node, source, kinds);
}

Symbol documented(TSNode node, std::string_view source, std::string name, SymbolKind kind, std::string signature) {
  Symbol s = make_symbol(node, std::move(name), kind, std::move(signature));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

// The text of the type signature standing before a function equation, over plain comments only.
std::optional<std::string> preceding_signature(TSNode node, std::string_view source) {
  for (TSNode s = prev_sibling(node); !ts_node_is_null(s); s = prev_sibling(s)) {
    if (is(s, "signature")) return node_text(s, source);
    if (!is(s, "comment")) break;
  }
  return std::nullopt;
}

std::string instance_name(TSNode node, std::string_view source) {
  const std::string line = first_line(node, source);
  std::string_view t = line;
  while (t.starts_with("instance")) t.remove_prefix(8);
  t = gax_base::trim_white_space(t);
  while (t.ends_with("where")) t.remove_suffix(5);
  return std::string(gax_base::trim_white_space(t));
}

}  // namespace

std::optional<std::string> find_constructor_name(TSNode node, std::string_view source, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  if (is(node, "constructor")) {
    std::string t = node_text(node, source);
    if (!t.empty()) return t;
  }
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode c) {
    if (!found) found = find_constructor_name(c, source, depth + 1);
  });
  return found;
}

void walk_constructors(TSNode node, std::string_view source, const std::string& type_name,
                       std::vector<Symbol>& constructors, int depth) {
  if (depth > kMaxNesting) return;
  for_each_child(node, [&](TSNode c) {
    if (is(c, "data_constructors")) {
      walk_constructors(c, source, type_name, constructors, depth + 1);
    } else if (is(c, "data_constructor")) {
      auto name = find_constructor_name(c, source);
      if (!name) return;
      Symbol s = make_symbol(c, std::move(*name), SymbolKind::Variable, node_text(c, source));
      s.parent = type_name;
      constructors.push_back(std::move(s));
    }
  });
}

void extract_class_member(TSNode node, std::string_view source, const std::string& class_name,
                          std::vector<Symbol>& members) {
  auto offer = [&](TSNode member) {
    if (!is(member, "signature") && !is(member, "function")) return;
    auto name = decl_name(member, source, {"variable", "name"});
    if (!name) return;
    for (const auto& m : members)
      if (m.name == *name) return;  // a default definition after its signature
    Symbol s = documented(member, source, std::move(*name), SymbolKind::Method, node_text(member, source));
    s.parent = class_name;
    members.push_back(std::move(s));
  };
  for_each_child(node, [&](TSNode c) {
    if (is(c, "class_declarations") || is(c, "where") || is(c, "declarations"))
      for_each_child(c, offer);
    else
      offer(c);
  });
}

void extract_decl(TSNode node, std::string_view source, std::vector<Symbol>& symbols) {
  if (is(node, "function")) {
    auto name = decl_name(node, source, {"variable"});
    if (!name) return;
    for (const auto& s : symbols)
      if (s.kind == SymbolKind::Function && s.name == *name) return;  // a later equation
    std::string signature = preceding_signature(node, source).value_or(first_line(node, source));
    symbols.push_back(documented(node, source, std::move(*name), SymbolKind::Function, std::move(signature)));
  } else if (is(node, "class")) {
    auto name = decl_name(node, source, {"name"});
    if (!name) return;
    Symbol s = documented(node, source, *name, SymbolKind::Trait, first_line(node, source));
    extract_class_member(node, source, *name, s.children);
    symbols.push_back(std::move(s));
  } else if (is(node, "instance")) {
    std::string name = instance_name(node, source);
    if (name.empty()) return;
    symbols.push_back(documented(node, source, std::move(name), SymbolKind::Impl, first_line(node, source)));
  } else if (is(node, "data_type") || is(node, "newtype")) {
    auto name = decl_name(node, source, {"name", "type"});
    if (!name) return;
    Symbol s = documented(node, source, *name, SymbolKind::Enum, first_line(node, source));
    walk_constructors(node, source, *name, s.children);
    symbols.push_back(std::move(s));
  } else if (is(node, "type_synomym")) {
    auto name = decl_name(node, source, {"name", "type"});
    if (!name) return;
    symbols.push_back(documented(node, source, std::move(*name), SymbolKind::TypeAlias, node_text(node, source)));
  }
}

void extract_single_import(TSNode node, std::string_view source, std::vector<Import>& imports) {
  bool after_as = false;
  std::string path;
  std::optional<std::string> alias;
  for_each_child(node, [&](TSNode c) {
    if (is(c, "as")) {
      after_as = true;
    } else if (is(c, "module")) {
      if (after_as)
        alias = node_text(c, source);
      else if (path.empty())
        path = node_text(c, source);
    }
  });
  if (path.empty()) return;
  imports.push_back(make_import(node, std::move(path), std::move(alias)));
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  auto& [symbols, imports] = out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) {
    if (is(node, "import")) {
      extract_single_import(node, source, imports);
    } else if (is(node, "imports")) {
      for_each_child(node, [&](TSNode i) {
        if (is(i, "import")) extract_single_import(i, source, imports);
      });
    } else if (is(node, "declarations")) {
      for_each_child(node, [&](TSNode d) { extract_decl(d, source, symbols); });
    } else if (is(node, "function") || is(node, "signature") || is(node, "class") || is(node, "instance") ||
               is(node, "data_type") || is(node, "newtype") || is(node, "type_synomym")) {
      extract_decl(node, source, symbols);
    }
  });
  return out;
}

}  // namespace gax_ast::languages::haskell
