#include "gax_ast/languages/c.hpp"

#include "gax_base/unicode.hpp"

namespace gax_ast::languages::c {

namespace {

std::optional<Symbol> named_specifier(TSNode node, std::string_view source, SymbolKind kind) {
  const auto name_node = field(node, "name");
  if (!name_node) return std::nullopt;
  auto name = find_declarator_name(*name_node, source);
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

// A macro before the return type (`API_MACRO Type name()`) takes the macro for the type, so the
// grammar reads the return type and the name as one qualified name with a "::" it had to invent:
// the name is what follows the last invented "::" (`std::size_t g` gives "g").
std::optional<TSNode> after_invented_scope(TSNode qualified) {
  std::optional<TSNode> name;
  TSNode node = qualified;
  for (int depth = 0; depth <= kMaxNesting && is(node, "qualified_identifier"); ++depth) {
    bool invented = false;
    for_each_child(node, [&](TSNode c) {
      if (ts_node_is_missing(c) && is(c, "::")) invented = true;
    });
    const auto inner = field(node, "name");
    if (!inner) break;
    if (invented) name = inner;
    node = *inner;
  }
  return name;
}

// `MACRO extern int f (void)`: the macro is taken for the type and `int` for the name, and the
// real name lands in an error node between it and the parameters. That name, when there is one.
std::optional<TSNode> name_in_error(TSNode function_declarator) {
  std::optional<TSNode> name;
  bool seen_declarator = false;
  for_each_child(function_declarator, [&](TSNode c) {
    if (name || is(c, "parameter_list")) return;
    if (ts_node_is_error(c) && seen_declarator) {
      const std::uint32_t n = ts_node_named_child_count(c);
      if (n > 0) {
        const TSNode last = ts_node_named_child(c, n - 1);
        if (is(last, "identifier")) name = last;
      }
    } else if (ts_node_is_named(c)) {
      seen_declarator = true;
    }
  });
  return name;
}

// A word the language reserves, which no declaration can be named: when the grammar puts one where
// the name belongs (`MACRO int (*hook)(void)` reads `int` as the name), the declaration is broken.
bool is_reserved_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "_Bool",    "auto",     "bool",    "break",     "case",   "char",     "class",    "const",    "constexpr",
      "continue", "default",  "delete",  "do",        "double", "else",     "enum",     "explicit", "extern",
      "float",    "for",      "friend",  "goto",      "if",     "inline",   "int",      "long",     "namespace",
      "new",      "operator", "private", "protected", "public", "register", "restrict", "return",   "short",
      "signed",   "sizeof",   "static",  "struct",    "switch", "template", "this",     "typedef",  "typename",
      "union",    "unsigned", "using",   "virtual",   "void",   "volatile", "while"};
  for (const auto w : kWords)
    if (word == w) return true;
  return false;
}

// Declarators nest one inside another as deep as the text writes them.
std::optional<std::string> find_name(TSNode node, std::string_view source, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  if (is(node, "qualified_identifier") && ts_node_has_error(node)) {
    if (const auto name = after_invented_scope(node)) return find_name(*name, source, depth + 1);
  }
  if (is(node, "identifier") || is(node, "type_identifier") || is(node, "field_identifier") ||
      is(node, "namespace_identifier") || is(node, "operator_name") || is(node, "destructor_name")) {
    // A name the parser had to invent (zero width) names nothing, nor does a reserved word.
    std::string text = node_text(node, source);
    if (text.empty() || is_reserved_word(text)) return std::nullopt;
    return text;
  }
  // A template's arguments are no part of its name (they may span lines): `Box<T>` is "Box", a
  // member of `Pool<A,\n B>` is "Pool::member".
  if (is(node, "template_type") || is(node, "template_function") || is(node, "template_method")) {
    const auto name = field(node, "name");
    if (!name) return std::nullopt;
    return find_name(*name, source, depth + 1);
  }
  if (is(node, "qualified_identifier")) {
    const auto name = field(node, "name");
    if (!name) return std::nullopt;
    auto last = find_name(*name, source, depth + 1);
    if (!last) return std::nullopt;
    const auto scope = field(node, "scope");
    if (!scope) return "::" + *last;  // `::f`
    auto outer = find_name(*scope, source, depth + 1);
    if (!outer) return last;  // a scope such as `decltype(x)` has no name of its own
    return *outer + "::" + *last;
  }
  if (is(node, "function_declarator") && ts_node_has_error(node)) {
    if (const auto name = name_in_error(node)) return find_name(*name, source, depth + 1);
  }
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
  auto prototype = [&](Symbol s) { symbols.push_back(std::move(s)); };
  if ((is(node, "declaration") || is(node, "function_definition")) && split_specifier(node, source)) {
    add(split_specifier_symbol(node, source));
    if (const auto body = broken_body(node)) for_each_declaration(*body, source, nested, prototype);
  } else if (const auto g =
                 is(node, "declaration") || is(node, "function_definition") ? glued_declarator(node) : std::nullopt) {
    for_each_glued(node, *g, source, nested, prototype, depth);
  } else if (is(node, "declaration")) {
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
    for_each_declaration(node, source, nested, prototype);
  } else if (is_linkage_block(node)) {
    for_each_linked(node, source, nested, prototype);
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

std::optional<MacroTrailed> macro_trailed(TSNode node) {
  const auto declarator = field(node, "declarator");
  if (!declarator || (!is(*declarator, "identifier") && !is(*declarator, "field_identifier"))) return std::nullopt;
  std::optional<MacroTrailed> found;
  for_each_child(node, [&](TSNode c) {
    if (found || !ts_node_is_error(c) || ts_node_named_child_count(c) == 0) return;
    if (ts_node_start_byte(c) > ts_node_start_byte(*declarator)) return;
    const TSNode first = ts_node_named_child(c, 0);
    if (declares_function(first)) {
      found = MacroTrailed{first, first, *declarator};
    } else if (is(first, "init_declarator")) {
      // `int m() MACRO;` reads `m()` as a variable initialised by an empty argument list.
      const auto value = field(first, "value");
      const auto inner = field(first, "declarator");
      if (value && inner && is(*value, "argument_list")) found = MacroTrailed{*inner, first, *declarator};
    }
  });
  return found;
}

std::optional<Symbol> prototype_symbol(TSNode declaration, std::string_view source) {
  const auto declarator = field(declaration, "declarator");
  if (!declarator) return std::nullopt;
  if (!declares_function(*declarator)) {
    // `int f (int) MACRO;` with the macro taken for the declarator and the function declarator
    // left in an error node before it. A macro on the same line belongs to the prototype; one on
    // a line of its own (`__END_DECLS`) is no part of it.
    const auto trailed = macro_trailed(declaration);
    if (!trailed) return std::nullopt;
    auto name = find_declarator_name(trailed->name, source);
    if (!name || name->empty()) return std::nullopt;
    const bool same_line = ts_node_start_point(trailed->macro).row == ts_node_end_point(trailed->head).row;
    const TSNode last = same_line ? trailed->macro : trailed->head;
    return with_doc(run_symbol(declaration, last, std::move(*name), SymbolKind::Function,
                               without_trailing_semicolons(text_through(declaration, last, source))),
                    declaration, source);
  }
  auto name = find_declarator_name(*declarator, source);
  if (!name) return std::nullopt;
  return with_doc(make_symbol(declaration, std::move(*name), SymbolKind::Function,
                              without_trailing_semicolons(node_text(declaration, source))),
                  declaration, source);
}

std::optional<std::pair<TSNode, TSNode>> split_specifier(TSNode node, std::string_view source) {
  const auto declarator = field(node, "declarator");
  if (!declarator || !is(*declarator, "identifier")) return std::nullopt;
  auto lone_identifier = [](TSNode n) -> std::optional<TSNode> {
    if (ts_node_is_null(n) || !ts_node_is_error(n) || ts_node_named_child_count(n) != 1) return std::nullopt;
    const TSNode id = ts_node_named_child(n, 0);
    if (!is(id, "identifier")) return std::nullopt;
    return id;
  };
  auto keyword = [&](TSNode n) {
    const std::string word = node_text(n, source);
    return word == "struct" || word == "union" || word == "enum";
  };
  // `struct` taken for the declarator, the name in an error node after it.
  if (const auto name = lone_identifier(ts_node_next_sibling(*declarator)); name && keyword(*declarator))
    return std::pair{*declarator, *name};
  // `enum` in an error node, the name taken for the declarator.
  if (const auto word = lone_identifier(ts_node_prev_sibling(*declarator)); word && keyword(*word))
    return std::pair{*word, *declarator};
  return std::nullopt;
}

std::optional<Symbol> split_specifier_symbol(TSNode node, std::string_view source) {
  const auto split = split_specifier(node, source);
  if (!split) return std::nullopt;
  const auto [keyword, name] = *split;
  const std::string word = node_text(keyword, source);
  SymbolKind kind;
  if (word == "struct") {
    kind = SymbolKind::Struct;
  } else if (word == "enum") {
    kind = SymbolKind::Enum;
  } else {
    return std::nullopt;  // a union: the outline records none
  }
  TSNode last = name;
  if (const auto body = field(node, "body"); body && !broken_body(node)) last = *body;
  std::string text = node_text(name, source);
  if (text.empty()) return std::nullopt;
  return with_doc(run_symbol(keyword, last, std::move(text), kind, text_through(keyword, last, source)), node, source);
}

std::optional<Glued> glued(TSNode declarator) {
  TSNode fd = declarator;
  for (int depth = 0; depth <= kMaxNesting && !is(fd, "function_declarator"); ++depth) {
    const auto inner = inner_declarator(fd);
    if (!inner) return std::nullopt;
    fd = *inner;
  }
  if (!is(fd, "function_declarator") || !ts_node_has_error(fd)) return std::nullopt;
  const auto inner = field(fd, "declarator");
  if (!inner || !declares_function(*inner)) return std::nullopt;
  std::optional<TSNode> error;
  for_each_child(fd, [&](TSNode c) {
    if (error || !ts_node_is_error(c)) return;
    bool ends_one = false;
    for_each_child(c, [&](TSNode t) {
      if (is(t, ";")) ends_one = true;
    });
    if (ends_one) error = c;
  });
  if (!error) return std::nullopt;
  return Glued{*inner, *error, fd};
}

std::optional<Symbol> glued_head(TSNode first, const Glued& g, std::string_view source) {
  auto name = find_declarator_name(g.inner, source);
  if (!name) return std::nullopt;
  Symbol s = run_symbol(first, g.inner, std::move(*name), SymbolKind::Function,
                        without_trailing_semicolons(text_through(first, g.inner, source)));
  s.doc_comment = extract_doc_comment(first, source);
  return s;
}

std::optional<Symbol> glued_tail(const Glued& g, std::string_view source) {
  // The error node's children after its last `;`, comments aside: the last head, its name last.
  std::optional<TSNode> start, name;
  for_each_child(g.error, [&](TSNode c) {
    if (is(c, ";")) {
      start.reset();
      name.reset();
    } else if (!is(c, "comment")) {
      if (!start) start = c;
      name = c;
    }
  });
  if (!start || !name || !is(*name, "identifier")) return std::nullopt;
  std::string text = node_text(*name, source);
  if (text.empty() || is_reserved_word(text)) return std::nullopt;
  Symbol s = run_symbol(*start, g.outer, std::move(text), SymbolKind::Function,
                        without_trailing_semicolons(text_through(*start, g.outer, source)));
  s.doc_comment = extract_doc_comment(*start, source);
  return s;
}

std::optional<Glued> glued_declarator(TSNode declaration) {
  const auto declarator = field(declaration, "declarator");
  if (!declarator || !declares_function(*declarator)) return std::nullopt;
  return glued(*declarator);
}

std::optional<TSNode> broken_body(TSNode node) {
  const auto body = field(node, "body");
  if (!body) return std::nullopt;
  const std::uint32_t n = ts_node_child_count(*body);
  if (n == 0 || !ts_node_is_missing(ts_node_child(*body, n - 1))) return std::nullopt;
  return body;
}

std::string text_through(TSNode first, TSNode last, std::string_view source) {
  const std::uint32_t from = ts_node_start_byte(first), to = ts_node_end_byte(last);
  if (from > to || to > source.size()) return {};
  const std::string_view bytes = source.substr(from, to - from);
  if (!gax_base::is_valid_utf8(bytes)) return {};
  return std::string(gax_base::trim_white_space(bytes));
}

Symbol run_symbol(TSNode first, TSNode last, std::string name, SymbolKind kind, std::string signature) {
  Symbol s = make_symbol(first, std::move(name), kind, std::move(signature));
  const TSPoint e = ts_node_end_point(last);
  s.span.end_byte = ts_node_end_byte(last);
  s.span.end = {e.row, e.column};
  return s;
}

bool names_destructor(TSNode declarator) {
  if (!is(declarator, "function_declarator")) return false;
  const auto name = field(declarator, "declarator");
  return name && is(*name, "destructor_name");
}

bool is_declaration_specifier(TSNode node) {
  static constexpr const char* kKinds[] = {"storage_class_specifier",
                                           "type_qualifier",
                                           "primitive_type",
                                           "sized_type_specifier",
                                           "type_identifier",
                                           "identifier",
                                           "struct_specifier",
                                           "union_specifier",
                                           "enum_specifier",
                                           "class_specifier",
                                           "attribute_specifier",
                                           "attribute_declaration",
                                           "ms_declspec_modifier",
                                           "virtual",
                                           "explicit_function_specifier",
                                           "template_type",
                                           "qualified_identifier",
                                           "placeholder_type_specifier",
                                           "decltype",
                                           "alignas_qualifier"};
  for (const char* k : kKinds)
    if (is(node, k)) return true;
  if (!ts_node_is_error(node)) return false;
  // An error node around a lone type word (`int` once a macro took the type's place).
  const std::uint32_t n = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode c = ts_node_named_child(node, i);
    if (ts_node_is_error(c) || !is_declaration_specifier(c)) return false;
  }
  return true;
}

std::optional<Symbol> run_prototype(TSNode error, TSNode first, TSNode declarator, std::string_view source) {
  auto name = find_declarator_name(declarator, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = run_symbol(first, declarator, std::move(*name), SymbolKind::Function,
                        without_trailing_semicolons(text_through(first, declarator, source)));
  // The first of the error node's children has no sibling before it: the comment is above the
  // error node.
  const bool opens = ts_node_start_byte(first) == ts_node_start_byte(error);
  s.doc_comment = extract_doc_comment(opens ? error : first, source);
  return s;
}

std::optional<Symbol> definition_symbol(TSNode node, std::string_view source) {
  const auto declarator = field(node, "declarator");
  // A body after a plain name is what the grammar makes of a broken head (`struct S<int> {`
  // read as C), never a function.
  if (!declarator) return std::nullopt;
  std::optional<std::string> name;
  if (declares_function(*declarator)) {
    name = find_declarator_name(*declarator, source);
  } else if (const auto trailed = macro_trailed(node)) {
    name = find_declarator_name(trailed->name, source);  // `void h() BOOST_NOEXCEPT { ... }`
  }
  if (!name || name->empty()) return std::nullopt;
  return with_doc(make_symbol(node, std::move(*name), SymbolKind::Function, extract_signature(node, "body", source)),
                  node, source);
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_declaration(
      ts_tree_root_node(tree), source, [&](TSNode node) { extract_item(node, source, out, 0); },
      [&](Symbol s) { out.first.push_back(std::move(s)); });
  return out;
}

}  // namespace gax_ast::languages::c
