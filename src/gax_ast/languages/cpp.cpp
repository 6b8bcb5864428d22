#include "gax_ast/languages/cpp.hpp"

#include "gax_ast/languages/c.hpp"
#include "gax_base/unicode.hpp"

namespace gax_ast::languages::cpp {

namespace {

std::optional<std::string> find_name(TSNode node, std::string_view source, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  if (is(node, "identifier") || is(node, "type_identifier") || is(node, "field_identifier") ||
      is(node, "operator_name") || is(node, "destructor_name") || is(node, "qualified_identifier"))
    return node_text(node, source);
  const auto inner = field(node, "declarator");
  if (is(node, "pointer_declarator") || is(node, "reference_declarator") || is(node, "function_declarator") ||
      is(node, "parenthesized_declarator")) {
    if (inner) return find_name(*inner, source, depth + 1);
  } else if (inner) {
    if (auto n = find_name(*inner, source, depth + 1)) return n;
  }
  return name_of(node, source);
}

// The node's text without its trailing semicolons, trimmed.
std::string head_without_semicolon(TSNode node, std::string_view source) {
  const std::string whole = node_text(node, source);
  std::string_view head = whole;
  while (head.ends_with(';')) head.remove_suffix(1);
  return std::string(gax_base::trim_white_space(head));
}

Symbol documented(TSNode node, std::string_view source, std::string name, SymbolKind kind, std::string signature,
                  const Parent& parent = std::nullopt) {
  Symbol s = make_symbol(node, std::move(name), kind, std::move(signature));
  s.doc_comment = extract_doc_comment(node, source);
  s.parent = parent;
  return s;
}

void class_member(TSNode member, std::string_view source, std::vector<Symbol>& members, const std::string& class_name,
                  int depth) {
  const Parent parent = class_name;
  if (is(member, "declaration") || is(member, "field_declaration")) {
    auto declarator = field(member, "declarator");
    if (!declarator) declarator = find_child_by_kinds(member, {"function_declarator", "identifier", "field_identifier"});
    if (!declarator) return;
    auto name = find_declarator_name(*declarator, source);
    if (!name) return;
    const SymbolKind kind = is(*declarator, "function_declarator") ? SymbolKind::Method : SymbolKind::Variable;
    members.push_back(documented(member, source, std::move(*name), kind, head_without_semicolon(member, source), parent));
  } else if (is(member, "function_definition")) {
    if (auto f = extract_function(member, source, parent)) members.push_back(std::move(*f));
  } else if (is(member, "template_declaration")) {
    std::vector<Import> scratch;
    extract_template(member, source, members, scratch, parent, depth + 1);
  }
}

}  // namespace

std::optional<TSNode> find_child_by_kind(TSNode node, const char* kind) { return find_child_by_kinds(node, {kind}); }

std::optional<TSNode> find_child_by_kinds(TSNode node, std::initializer_list<const char*> kinds) {
  std::optional<TSNode> found;
  for_each_child(node, [&](TSNode child) {
    if (found) return;
    for (const char* k : kinds)
      if (is(child, k)) {
        found = child;
        return;
      }
  });
  return found;
}

std::optional<std::string> find_declarator_name(TSNode node, std::string_view source) {
  return find_name(node, source, 0);
}

std::optional<Symbol> extract_enum(TSNode node, std::string_view source) { return c::extract_enum(node, source); }
std::optional<Symbol> extract_struct(TSNode node, std::string_view source) { return c::extract_struct(node, source); }

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent) {
  const auto declarator = field(node, "declarator");
  if (!declarator) return std::nullopt;
  auto name = find_declarator_name(*declarator, source);
  if (!name) return std::nullopt;
  return documented(node, source, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                    extract_signature(node, "body", source), parent);
}

std::optional<Symbol> extract_class(TSNode node, std::string_view source, int depth) {
  auto name = name_of(node, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = documented(node, source, *name, SymbolKind::Class, extract_signature(node, "body", source));
  if (const auto body = field(node, "body"); body && depth <= kMaxNesting) {
    for_each_child(*body, [&](TSNode member) { class_member(member, source, s.children, *name, depth); });
  }
  return s;
}

void extract_declaration(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>&,
                         const Parent& parent, int depth) {
  for_each_child(node, [&](TSNode part) {
    std::optional<Symbol> s;
    if (is(part, "enum_specifier")) s = extract_enum(part, source);
    else if (is(part, "struct_specifier")) s = extract_struct(part, source);
    else if (is(part, "class_specifier")) s = extract_class(part, source, depth + 1);
    if (s) symbols.push_back(std::move(*s));
  });
  const auto declarator = field(node, "declarator");
  if (!declarator || !is(*declarator, "function_declarator")) return;
  auto name = find_declarator_name(*declarator, source);
  if (!name) return;
  symbols.push_back(documented(node, source, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                               head_without_semicolon(node, source), parent));
}

void extract_template(TSNode node, std::string_view source, std::vector<Symbol>& symbols,
                      std::vector<Import>& imports, const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  for_each_child(node, [&](TSNode child) {
    if (!is(child, "template_parameter_list")) extract_node(child, source, symbols, imports, parent, depth + 1);
  });
}

void extract_node(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                  const Parent& parent, int depth) {
  if (depth > kMaxNesting) return;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  if (is(node, "declaration")) {
    extract_declaration(node, source, symbols, imports, parent, depth);
  } else if (is(node, "preproc_def")) {
    auto name = name_of(node, source);
    if (name) symbols.push_back(documented(node, source, std::move(*name), SymbolKind::Variable, node_text(node, source)));
  } else if (is(node, "enum_specifier")) {
    add(extract_enum(node, source));
  } else if (is(node, "struct_specifier")) {
    add(extract_struct(node, source));
  } else if (is(node, "class_specifier")) {
    add(extract_class(node, source, depth + 1));
  } else if (is(node, "type_definition")) {
    const auto declarator = field(node, "declarator");
    if (!declarator) return;
    auto name = find_declarator_name(*declarator, source);
    if (name) symbols.push_back(documented(node, source, std::move(*name), SymbolKind::TypeAlias, node_text(node, source)));
  } else if (is(node, "preproc_include")) {
    const auto path = field(node, "path");
    imports.push_back(make_import(node, node_text(path ? *path : node, source)));
  } else if (is(node, "function_definition")) {
    add(extract_function(node, source, parent));
  } else if (is(node, "namespace_definition")) {
    const auto name_node = field(node, "name");
    std::string name = name_node ? node_text(*name_node, source) : std::string("(anonymous)");
    Symbol ns = documented(node, source, name, SymbolKind::Module, "namespace " + name);
    auto container = field(node, "body");
    if (!container) container = find_child_by_kind(node, "declaration_list");
    if (container) {
      for_each_child(*container, [&](TSNode child) {
        std::vector<Import> scratch;
        extract_node(child, source, ns.children, scratch, std::nullopt, depth + 1);
      });
    }
    symbols.push_back(std::move(ns));
  } else if (is(node, "template_declaration")) {
    extract_template(node, source, symbols, imports, parent, depth);
  }
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree),
                 [&](TSNode node) { extract_node(node, source, out.first, out.second, std::nullopt, 0); });
  return out;
}

}  // namespace gax_ast::languages::cpp
