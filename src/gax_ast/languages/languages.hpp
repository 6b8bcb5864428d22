// The dispatch from a language to its grammar and its extractor.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

#include "gax_ast/languages/common.hpp"
#include "gax_ast/types.hpp"

namespace gax_ast::languages {

// The grammar of a language; null for a language this build has no grammar for.
const TSLanguage* grammar(Language language);

// The Symbols and Imports of the tree, from the language's extractor. A language without an
// extractor in this build gives two empty lists.
Extracted extract_symbols(Language language, const TSTree* tree, std::string_view source);

}  // namespace gax_ast::languages
