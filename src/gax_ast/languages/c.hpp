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
// The declarations an `extern "C"` block (`extern "C" { ... }`) or declaration (`extern "C" int f();`) holds.
template <class F>
void for_each_linked(TSNode linkage, F&& f) {
  const auto body = field(linkage, "body");
  if (!body) return;
  if (is(*body, "declaration_list")) {
    for_each_item(*body, f);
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
// A prototype (a declaration whose declarator declares a function) as a Function, its head the
// declaration without its semicolons; absent for any other declaration.
std::optional<Symbol> prototype_symbol(TSNode declaration, std::string_view source);
// A function definition as a Function, its head up to the body; absent when no name is found.
std::optional<Symbol> definition_symbol(TSNode node, std::string_view source);

}  // namespace gax_ast::languages::c
