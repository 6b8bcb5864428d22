#include "gax_ast/languages/typescript.hpp"

namespace gax_ast::languages::javascript {

Extracted extract(const TSTree* tree, std::string_view source) {
  return typescript::extract_program(tree, source, false);
}
std::optional<Symbol> extract_class(TSNode node, std::string_view source) {
  return typescript::extract_class(node, source);
}
std::optional<Symbol> extract_function(TSNode node, std::string_view source) {
  return typescript::extract_function(node, source);
}

}  // namespace gax_ast::languages::javascript
