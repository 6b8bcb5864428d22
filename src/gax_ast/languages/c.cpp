#include "gax_ast/languages/c.hpp"

namespace gax_ast::languages::c {

namespace {

std::optional<Symbol> named_specifier(TSNode node, std::string_view source, SymbolKind kind) {
  auto name = name_of(node, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = make_symbol(node, std::move(*name), kind, node_text(node, source));
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

Symbol with_doc(Symbol s, TSNode node, std::string_view source) {
  s.doc_comment = extract_doc_comment(node, source);
  return s;
}

// The declarator inside a wrapper. Pointer, function and parenthesized declarators hold it under
// the field "declarator"; reference and attributed declarators have no field for it, so it is
// their first named child that is not an attribute.
std::optional<TSNode> inner_declarator(TSNode node) {
  if (const auto inner = field(node, "declarator")) return inner;
  if (!is(node, "reference_declarator") && !is(node, "attributed_declarator")) return std::nullopt;
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_named_child(node, i);
    if (!is(child, "attribute_declaration")) return child;
  }
  return std::nullopt;
}

bool is_wrapper(TSNode node) {
  return is(node, "pointer_declarator") || is(node, "reference_declarator") || is(node, "function_declarator") ||
         is(node, "parenthesized_declarator") || is(node, "attributed_declarator");
}

// Declarators nest one inside another as deep as the text writes them.
std::optional<std::string> find_name(TSNode node, std::string_view source, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  if (is(node, "identifier") || is(node, "type_identifier") || is(node, "field_identifier") ||
      is(node, "operator_name") || is(node, "destructor_name") || is(node, "qualified_identifier"))
    return node_text(node, source);
  const auto inner = inner_declarator(node);
  if (is_wrapper(node)) {
    if (inner) return find_name(*inner, source, depth + 1);
  } else if (inner) {
    if (auto n = find_name(*inner, source, depth + 1)) return n;
  }
  return name_of(node, source);
}

void extract_item(TSNode node, std::string_view source, Extracted& out, int depth) {
  if (depth > kMaxNesting) return;
  auto& [symbols, imports] = out;
  auto add = [&](std::optional<Symbol> s) {
    if (s) symbols.push_back(std::move(*s));
  };
  auto nested = [&](TSNode child) { extract_item(child, source, out, depth + 1); };
  if (is(node, "declaration")) {
    for_each_child(node, [&](TSNode part) {
      if (is(part, "enum_specifier"))
        add(extract_enum(part, source));
      else if (is(part, "struct_specifier"))
        add(extract_struct(part, source));
    });
    add(prototype_symbol(node, source));
  } else if (is(node, "preproc_def")) {
    add(macro_symbol(node, source));
  } else if (is(node, "enum_specifier")) {
    add(extract_enum(node, source));
  } else if (is(node, "struct_specifier")) {
    add(extract_struct(node, source));
  } else if (is(node, "type_definition")) {
    add(typedef_symbol(node, source));
  } else if (is(node, "preproc_include")) {
    imports.push_back(include_import(node, source));
  } else if (is(node, "function_definition")) {
    add(definition_symbol(node, source));
  } else if (is_conditional_block(node)) {
    for_each_item(node, nested);
  } else if (is_linkage_block(node)) {
    for_each_linked(node, nested);
  }
}

}  // namespace

std::optional<Symbol> extract_enum(TSNode node, std::string_view source) {
  return named_specifier(node, source, SymbolKind::Enum);
}

std::optional<Symbol> extract_struct(TSNode node, std::string_view source) {
  return named_specifier(node, source, SymbolKind::Struct);
}

std::optional<std::string> find_declarator_name(TSNode node, std::string_view source) {
  return find_name(node, source, 0);
}

bool declares_function(TSNode declarator) {
  TSNode node = declarator;
  for (int depth = 0; depth <= kMaxNesting; ++depth) {
    if (is(node, "function_declarator")) return true;
    if (!is(node, "pointer_declarator") && !is(node, "reference_declarator") && !is(node, "attributed_declarator"))
      return false;
    const auto inner = inner_declarator(node);
    if (!inner) return false;
    node = *inner;
  }
  return false;
}

bool is_conditional_block(TSNode node) {
  return is(node, "preproc_if") || is(node, "preproc_ifdef") || is(node, "preproc_elif") ||
         is(node, "preproc_elifdef") || is(node, "preproc_else");
}

// The grammar's own name for the node kind.
bool is_linkage_block(TSNode node) { return is(node, "linkage_specification"); }

std::optional<Symbol> macro_symbol(TSNode node, std::string_view source) {
  auto name = name_of(node, source);
  if (!name) return std::nullopt;
  return with_doc(make_symbol(node, std::move(*name), SymbolKind::Variable, node_text(node, source)), node, source);
}

std::optional<Symbol> typedef_symbol(TSNode node, std::string_view source) {
  const auto declarator = field(node, "declarator");
  if (!declarator) return std::nullopt;
  auto name = find_declarator_name(*declarator, source);
  if (!name) return std::nullopt;
  return with_doc(make_symbol(node, std::move(*name), SymbolKind::TypeAlias, node_text(node, source)), node, source);
}

Import include_import(TSNode node, std::string_view source) {
  const auto path = field(node, "path");
  return make_import(node, node_text(path ? *path : node, source));
}

std::optional<Symbol> prototype_symbol(TSNode declaration, std::string_view source) {
  const auto declarator = field(declaration, "declarator");
  if (!declarator || !declares_function(*declarator)) return std::nullopt;
  auto name = find_declarator_name(*declarator, source);
  if (!name) return std::nullopt;
  return with_doc(make_symbol(declaration, std::move(*name), SymbolKind::Function,
                              without_trailing_semicolons(node_text(declaration, source))),
                  declaration, source);
}

std::optional<Symbol> definition_symbol(TSNode node, std::string_view source) {
  const auto declarator = field(node, "declarator");
  if (!declarator) return std::nullopt;
  auto name = find_declarator_name(*declarator, source);
  if (!name) return std::nullopt;
  return with_doc(make_symbol(node, std::move(*name), SymbolKind::Function, extract_signature(node, "body", source)),
                  node, source);
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_item(ts_tree_root_node(tree), [&](TSNode node) { extract_item(node, source, out, 0); });
  return out;
}

}  // namespace gax_ast::languages::c
