// C: function definitions and prototypes, named structs and enums, typedefs, object-like macros
// and includes, none nested; what preprocessor conditionals, linkage blocks and unreadable stretches
// hold counts as standing at the top level. The pieces C++ shares with C live here too.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::c {

Extracted extract(const TSTree* tree, std::string_view source);
std::optional<Symbol> extract_enum(TSNode node, std::string_view source);
std::optional<Symbol> extract_struct(TSNode node, std::string_view source);
// The name a declarator declares, found through the pointer, reference, function, array,
// attribute and other wrappers (the C++ names included: operators, destructors, qualified names).
std::optional<std::string> find_declarator_name(TSNode node, std::string_view source);
// Whether the declarator declares a function: a function declarator, also under the pointers and
// references of its return type (`char *dup(...)`, `const T &get()`).
bool declares_function(TSNode declarator);
// An "#if", "#ifdef", "#elif", "#elifdef" or "#else" block, whose children are declarations of the
// enclosing scope (the condition aside, which is never a declaration).
bool is_conditional_block(TSNode node);
// An `extern "C"` block or declaration, whose declarations belong to the enclosing scope.
bool is_linkage_block(TSNode node);
// Whether the declarator is a function declarator named by a destructor (`~T()`).
bool names_destructor(TSNode declarator);
// Whether the node can stand in a declaration's head before its declarator: a storage class, a
// qualifier, a type (macros the grammar takes for types among them), an attribute; or an error
// node around nothing but such words.
bool is_declaration_specifier(TSNode node);
// The text from `first`'s start through `last`'s end, trimmed; empty when not valid UTF-8.
std::string text_through(TSNode first, TSNode last, std::string_view source);
// A Symbol over the stretch from `first`'s start through `last`'s end, with no doc comment.
Symbol run_symbol(TSNode first, TSNode last, std::string name, SymbolKind kind, std::string signature);
// The prototype of a head the parser broke off into an error node (`extern int f (int) __THROW`,
// whose attribute macros it cannot place, before a `;` it then reads alone): from the head's first
// specifier through its function declarator; absent without a name.
std::optional<Symbol> run_prototype(TSNode error, TSNode first, TSNode declarator, std::string_view source);

// A function declarator that swallowed the declarations after it: `f (...) __THROW __nonnull ((1, 4));`
// followed by more prototypes reads as `f (...)` (the inner declarator), an error node holding
// the `;` and everything up to the last prototype's name, and that prototype's parameters.
struct Glued {
  TSNode inner;  // the first prototype's declarator
  TSNode error;
  TSNode outer;  // the function declarator around both
};
std::optional<Glued> glued(TSNode declarator);
// The glued declarator of a declaration or a definition, if its declarator is one.
std::optional<Glued> glued_declarator(TSNode declaration);
// The first prototype: from `first` (its head's first specifier) through the inner declarator.
std::optional<Symbol> glued_head(TSNode first, const Glued& g, std::string_view source);
// The last prototype: from the error node's text after its last `;` through the outer declarator.
std::optional<Symbol> glued_tail(const Glued& g, std::string_view source);

template <class F, class P>
void for_each_declaration(TSNode node, std::string_view source, F&& item, P&& prototype, int depth = 0);

// The prototypes a glued declarator holds, in source order, what else the error node holds to
// `item`.
template <class F, class P>
void for_each_glued(TSNode first, const Glued& g, std::string_view source, F&& item, P&& prototype, int depth = 0) {
  if (depth >= kMaxNesting) return;
  // The first prototype may have swallowed the ones after it in turn.
  if (const auto inner = glued(g.inner)) {
    for_each_glued(first, *inner, source, item, prototype, depth + 1);
  } else if (auto s = glued_head(first, g, source)) {
    prototype(std::move(*s));
  }
  for_each_declaration(g.error, source, item, prototype, depth + 1);
  if (auto s = glued_tail(g, source)) prototype(std::move(*s));
}

// Every direct child as for_each_item gives it, except that where an error node holds a run of
// declaration specifiers ending in a function declarator, that run comes to `prototype` as one
// Function (the run's pieces still come to `item` too, the declarator aside).
template <class F, class P>
void for_each_declaration(TSNode node, std::string_view source, F&& item, P&& prototype, int depth) {
  const bool broken = ts_node_is_error(node);
  std::optional<TSNode> run;  // the first specifier of the head being read
  for_each_child(node, [&](TSNode child) {
    if (broken) {
      if ((run || names_destructor(child)) && declares_function(child)) {
        if (!run) run = child;  // `~T()`: nothing but a destructor stands without a type
        if (const auto g = glued(child)) {
          for_each_glued(*run, *g, source, item, prototype, depth + 1);
        } else if (auto s = run_prototype(node, *run, child, source)) {
          prototype(std::move(*s));
        }
        run.reset();
        return;
      }
      if (is_declaration_specifier(child)) {
        if (!run) run = child;
        if (!ts_node_is_error(child)) item(child);
        return;
      }
      run.reset();
    }
    if (ts_node_is_error(child) && depth < kMaxNesting) {
      for_each_declaration(child, source, item, prototype, depth + 1);
    } else {
      item(child);
    }
  });
}

// The declarations an `extern "C"` block (`extern "C" { ... }`) or declaration (`extern "C" int f();`) holds.
template <class F, class P>
void for_each_linked(TSNode linkage, std::string_view source, F&& f, P&& prototype) {
  const auto body = field(linkage, "body");
  if (!body) return;
  if (is(*body, "declaration_list")) {
    for_each_declaration(*body, source, f, prototype);
  } else {
    f(*body);
  }
}
// An object-like macro (`#define NAME ...`) as a Variable; absent without a name.
std::optional<Symbol> macro_symbol(TSNode node, std::string_view source);
// A typedef as a TypeAlias named by its declarator; absent when no name is found.
std::optional<Symbol> typedef_symbol(TSNode node, std::string_view source);
// An include with its path as written, delimiters included.
Import include_import(TSNode node, std::string_view source);
// A declaration or definition whose parameters a macro follows (`int Run() MUST_USE;`,
// `void f() const NOEXCEPT_MACRO;`): the grammar takes the macro for the declarator and leaves the
// function's declarator in an error node before it.
struct MacroTrailed {
  TSNode name;   // what names the function
  TSNode head;   // the declarator the error node holds
  TSNode macro;  // the macro taken for the declarator
};
std::optional<MacroTrailed> macro_trailed(TSNode node);
// A prototype (a declaration whose declarator declares a function) as a Function, its head the
// declaration without its semicolons; absent for any other declaration.
std::optional<Symbol> prototype_symbol(TSNode declaration, std::string_view source);
// The keyword and the name of a struct, union or enum a macro before it split apart: with
// `__BEGIN_DECLS struct foo { ... }` the grammar reads a "struct" declared with the type
// `__BEGIN_DECLS` and leaves `foo` in an error node (or `enum` in an error node and `mode` the
// declarator). Absent when the node is not such a declaration or definition.
std::optional<std::pair<TSNode, TSNode>> split_specifier(TSNode node, std::string_view source);
// The body of a definition the parser never saw closed (its "}" invented at the end of the text):
// what it holds is the rest of the file, read as statements.
std::optional<TSNode> broken_body(TSNode node);
// What such a declaration declares: a struct or an enum from its keyword through its body (through
// its name when the body is broken); absent for a union.
std::optional<Symbol> split_specifier_symbol(TSNode node, std::string_view source);
// A function definition as a Function, its head up to the body; absent when no name is found.
std::optional<Symbol> definition_symbol(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::c
