#include "gax_ast/languages/cpp.hpp"

#include "gax_ast/languages/c.hpp"

namespace gax_ast::languages::cpp {

namespace {

// A function symbol built by the C rules, as a member of `parent` when there is one.
std::optional<Symbol> member_of(std::optional<Symbol> s, const Parent& parent) {
  if (s && parent) {
    s->kind = SymbolKind::Method;
    s->parent = parent;
  }
  return s;
}

void class_member(TSNode member, std::string_view source, std::vector<Symbol>& members, const std::string& class_name,
                  int depth) {
  if (depth > kMaxNesting) return;
  const Parent parent = class_name;
  if (is(member, "declaration") || is(member, "field_declaration")) {
    auto declarator = field(member, "declarator");
    if (!declarator) declarator = first_child_of(member, {"function_declarator", "identifier", "field_identifier"});
    if (!declarator) return;
    // `T& operator=(T&&) = default;` where the grammar reads the `= default` as an initialiser.
    if (is(*declarator, "init_declarator")) {
      const auto inner = field(*declarator, "declarator");
      const auto value = field(*declarator, "value");
      const std::string clause = value ? node_text(*value, source) : std::string();
      if (inner && c::declares_function(*inner) && (clause == "default" || clause == "delete" || clause == "0"))
        declarator = inner;
    }
    bool function = c::declares_function(*declarator);
    auto name = find_declarator_name(*declarator, source);
    if (const auto trailed = function ? std::nullopt : c::macro_trailed(member)) {
      function = true;
      name = find_declarator_name(trailed->name, source);
    }
    if (!name) return;
    const SymbolKind kind = function ? SymbolKind::Method : SymbolKind::Variable;
    members.push_back(documented_symbol(member, source, std::move(*name), kind,
                                        without_trailing_semicolons(node_text(member, source)), parent));
  } else if (is(member, "function_definition")) {
    if (auto f = extract_function(member, source, parent)) members.push_back(std::move(*f));
  } else if (is(member, "template_declaration")) {
    std::vector<Import> scratch;
    extract_template(member, source, members, scratch, parent, depth + 1);
  } else if (c::is_conditional_block(member)) {
    c::for_each_declaration(
        member, source, [&](TSNode inner) { class_member(inner, source, members, class_name, depth + 1); },
        [&](Symbol s) { members.push_back(*member_of(std::move(s), parent)); });
  }
}

// An identifier in capitals (digits and "_" too, a letter at least): the usual shape of a macro.
bool is_macro_word(TSNode node, std::string_view source) {
  if (!is(node, "type_identifier") && !is(node, "identifier")) return false;
  bool letter = false;
  for (const char c : node_text(node, source)) {
    if (c >= 'A' && c <= 'Z')
      letter = true;
    else if (c != '_' && !(c >= '0' && c <= '9'))
      return false;
  }
  return letter;
}

// `class GTEST_API_ Foo;` and `class GTEST_API_ Foo { };`: a class named by the macro, without a
// body, declaring `Foo` (the braces read as an initialiser). The class by the name after the
// macro; absent for any other declaration.
std::optional<Symbol> macro_named_declared_class(TSNode declaration, TSNode specifier, std::string_view source) {
  const bool is_class = is(specifier, "class_specifier");
  if ((!is_class && !is(specifier, "struct_specifier")) || field(specifier, "body")) return std::nullopt;
  const auto macro = field(specifier, "name");
  auto declarator = field(declaration, "declarator");
  if (!macro || !declarator || !is_macro_word(*macro, source)) return std::nullopt;
  if (is(*declarator, "init_declarator")) {
    const auto value = field(*declarator, "value");
    if (!value || !is(*value, "initializer_list")) return std::nullopt;
    declarator = field(*declarator, "declarator");
  }
  if (!declarator || !is(*declarator, "identifier")) return std::nullopt;
  std::string name = node_text(*declarator, source);
  if (name.empty()) return std::nullopt;
  Symbol s = c::run_symbol(specifier, *declarator, std::move(name), is_class ? SymbolKind::Class : SymbolKind::Struct,
                           c::text_through(specifier, *declarator, source));
  s.doc_comment = extract_doc_comment(declaration, source);
  return s;
}

// A constructor's declaration in a class body read as statements: `Message();` as a call of the
// class's name, or `Message(int x)` left bare in an error node. Absent for anything else.
std::optional<Symbol> constructor_statement(TSNode node, std::string_view source, const std::string& class_name) {
  TSNode head = node;
  TSNode callee{};
  if (is(node, "expression_statement")) {
    if (ts_node_named_child_count(node) != 1) return std::nullopt;
    head = ts_node_named_child(node, 0);
    if (!is(head, "call_expression")) return std::nullopt;
    const auto f = field(head, "function");
    if (!f) return std::nullopt;
    callee = *f;
  } else if (is(node, "function_declarator")) {
    const auto d = field(node, "declarator");
    if (!d) return std::nullopt;
    callee = *d;
  } else {
    return std::nullopt;
  }
  if (!is(callee, "identifier") || node_text(callee, source) != class_name) return std::nullopt;
  Symbol s = documented_symbol(node, source, class_name, SymbolKind::Method, text_without_semicolons(node, source),
                               class_name);
  return s;
}

// An export macro between the keyword and the name (`class GTEST_API_ Message { ... }`): the
// grammar reads a class named by the macro, without a body, as the return type of a function
// `Message` whose body is the class body. The macro is an identifier in capitals (digits and "_"
// too); the class keeps the name after it. Absent for any other definition.
std::optional<Symbol> macro_named_class(TSNode node, std::string_view source, int depth) {
  const auto type = field(node, "type");
  const auto declarator = field(node, "declarator");
  const auto body = field(node, "body");
  if (!type || !declarator || !body || !is(*declarator, "identifier") || !is(*body, "compound_statement"))
    return std::nullopt;
  const bool is_class = is(*type, "class_specifier");
  if ((!is_class && !is(*type, "struct_specifier")) || field(*type, "body")) return std::nullopt;
  const auto macro = field(*type, "name");
  if (!macro || !is_macro_word(*macro, source)) return std::nullopt;
  std::string name = node_text(*declarator, source);
  if (name.empty()) return std::nullopt;
  Symbol s = documented_symbol(node, source, name, is_class ? SymbolKind::Class : SymbolKind::Struct,
                               text_before(node, *body, source));
  if (is_class && depth <= kMaxNesting) {
    // The body read as statements: its member functions still come as definitions and
    // declarations, an access label wrapping the one after it.
    c::for_each_declaration(
        *body, source,
        [&](TSNode member) {
          auto one = [&](TSNode m) {
            if (auto ctor = constructor_statement(m, source, name)) {
              s.children.push_back(std::move(*ctor));
            } else {
              class_member(m, source, s.children, name, depth + 1);
            }
          };
          if (is(member, "labeled_statement")) {
            for_each_child(member, [&](TSNode inner) {
              if (ts_node_is_named(inner) && !is(inner, "statement_identifier")) one(inner);
            });
          } else {
            one(member);
          }
        },
        [&](Symbol m) { s.children.push_back(*member_of(std::move(m), name)); });
  }
  return s;
}

}  // namespace

std::optional<std::string> find_declarator_name(TSNode node, std::string_view source) {
  return c::find_declarator_name(node, source);
}

std::optional<Symbol> extract_enum(TSNode node, std::string_view source) { return c::extract_enum(node, source); }
std::optional<Symbol> extract_struct(TSNode node, std::string_view source) { return c::extract_struct(node, source); }

std::optional<Symbol> extract_function(TSNode node, std::string_view source, const Parent& parent) {
  return member_of(c::definition_symbol(node, source), parent);
}

std::optional<Symbol> extract_class(TSNode node, std::string_view source, int depth) {
  const auto name_node = field(node, "name");
  if (!name_node) return std::nullopt;
  // A specialisation (`class Box<int>`) by its template's name, a nested class defined outside
  // (`class A::B`) by its qualified name.
  auto name = find_declarator_name(*name_node, source);
  if (!name || name->empty()) return std::nullopt;
  Symbol s = documented_symbol(node, source, *name, SymbolKind::Class, extract_signature(node, "body", source));
  if (const auto body = field(node, "body"); body && depth <= kMaxNesting) {
    c::for_each_declaration(
        *body, source, [&](TSNode member) { class_member(member, source, s.children, *name, depth); },
        [&](Symbol m) { s.children.push_back(*member_of(std::move(m), *name)); });
  }
  return s;
}

void extract_declaration(TSNode node, std::string_view source, std::vector<Symbol>& symbols,
                         std::vector<Import>& imports, const Parent& parent, int depth) {
  if (const auto g = c::glued_declarator(node); g && depth <= kMaxNesting) {
    c::for_each_glued(
        node, *g, source, [&](TSNode child) { extract_node(child, source, symbols, imports, parent, depth + 1); },
        [&](Symbol s) { symbols.push_back(*member_of(std::move(s), parent)); }, depth);
    return;
  }
  for_each_child(node, [&](TSNode part) {
    std::optional<Symbol> s;
    if (auto declared = macro_named_declared_class(node, part, source)) {
      s = std::move(declared);
    } else if (is(part, "enum_specifier"))
      s = extract_enum(part, source);
    else if (is(part, "struct_specifier"))
      s = extract_struct(part, source);
    else if (is(part, "class_specifier"))
      s = extract_class(part, source, depth + 1);
    if (s) symbols.push_back(std::move(*s));
  });
  if (auto p = member_of(c::prototype_symbol(node, source), parent)) symbols.push_back(std::move(*p));
}

void extract_template(TSNode node, std::string_view source, std::vector<Symbol>& symbols, std::vector<Import>& imports,
                      const Parent& parent, int depth) {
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
  auto prototype = [&](Symbol s) { symbols.push_back(*member_of(std::move(s), parent)); };
  if ((is(node, "declaration") || is(node, "function_definition")) && c::split_specifier(node, source)) {
    add(c::split_specifier_symbol(node, source));
    if (const auto body = c::broken_body(node)) {
      c::for_each_declaration(
          *body, source, [&](TSNode child) { extract_node(child, source, symbols, imports, parent, depth + 1); },
          prototype);
    }
  } else if (is(node, "declaration")) {
    extract_declaration(node, source, symbols, imports, parent, depth);
  } else if (is(node, "preproc_def")) {
    add(c::macro_symbol(node, source));
  } else if (is(node, "enum_specifier")) {
    add(extract_enum(node, source));
  } else if (is(node, "struct_specifier")) {
    add(extract_struct(node, source));
  } else if (is(node, "class_specifier")) {
    add(extract_class(node, source, depth + 1));
  } else if (is(node, "type_definition")) {
    add(c::typedef_symbol(node, source));
  } else if (is(node, "preproc_include")) {
    imports.push_back(c::include_import(node, source));
  } else if (is(node, "function_definition") && c::glued_declarator(node)) {
    extract_declaration(node, source, symbols, imports, parent, depth);
  } else if (is(node, "function_definition")) {
    if (auto s = macro_named_class(node, source, depth + 1)) {
      add(std::move(s));
    } else {
      add(extract_function(node, source, parent));
    }
  } else if (is(node, "namespace_definition")) {
    const auto name_node = field(node, "name");
    std::string name = name_node ? node_text(*name_node, source) : std::string("(anonymous)");
    Symbol ns = documented_symbol(node, source, name, SymbolKind::Module, "namespace " + name);
    auto container = field(node, "body");
    if (!container) container = first_child_of(node, {"declaration_list"});
    if (container) {
      c::for_each_declaration(
          *container, source,
          [&](TSNode child) {
            std::vector<Import> scratch;
            extract_node(child, source, ns.children, scratch, std::nullopt, depth + 1);
          },
          [&](Symbol s) { ns.children.push_back(std::move(s)); });
    }
    symbols.push_back(std::move(ns));
  } else if (is(node, "template_declaration")) {
    extract_template(node, source, symbols, imports, parent, depth);
  } else if (c::is_conditional_block(node)) {
    c::for_each_declaration(
        node, source, [&](TSNode child) { extract_node(child, source, symbols, imports, parent, depth + 1); },
        prototype);
  } else if (c::is_linkage_block(node)) {
    c::for_each_linked(
        node, source, [&](TSNode child) { extract_node(child, source, symbols, imports, parent, depth + 1); },
        prototype);
  }
}

Extracted extract(const TSTree* tree, std::string_view source) {
  Extracted out;
  c::for_each_declaration(
      ts_tree_root_node(tree), source,
      [&](TSNode node) { extract_node(node, source, out.first, out.second, std::nullopt, 0); },
      [&](Symbol s) { out.first.push_back(std::move(s)); });
  return out;
}

}  // namespace gax_ast::languages::cpp
