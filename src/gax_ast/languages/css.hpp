// CSS: class and id selectors of top-level rules, media blocks, keyframes, and imports.
#pragma once

#include "gax_ast/languages/common.hpp"

namespace gax_ast::languages::css {

Extracted extract(const TSTree* tree, std::string_view source);

}  // namespace gax_ast::languages::css
