#include "gax_ast/languages/languages.hpp"

#include "gax_ast/languages/bash.hpp"
#include "gax_ast/languages/c.hpp"
#include "gax_ast/languages/cpp.hpp"
#include "gax_ast/languages/csharp.hpp"
#include "gax_ast/languages/css.hpp"
#include "gax_ast/languages/dart.hpp"
#include "gax_ast/languages/elixir.hpp"
#include "gax_ast/languages/go.hpp"
#include "gax_ast/languages/haskell.hpp"
#include "gax_ast/languages/html.hpp"
#include "gax_ast/languages/java.hpp"
#include "gax_ast/languages/json.hpp"
#include "gax_ast/languages/kotlin.hpp"
#include "gax_ast/languages/lua.hpp"
#include "gax_ast/languages/php.hpp"
#include "gax_ast/languages/python.hpp"
#include "gax_ast/languages/r.hpp"
#include "gax_ast/languages/ruby.hpp"
#include "gax_ast/languages/rust.hpp"
#include "gax_ast/languages/scala.hpp"
#include "gax_ast/languages/swift.hpp"
#include "gax_ast/languages/typescript.hpp"
#include "gax_ast/languages/zig.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_html(void);
}

namespace gax_ast::languages {

const TSLanguage* grammar(Language language) {
  switch (language) {
    case Language::Rust: return tree_sitter_rust();
    case Language::Python: return tree_sitter_python();
    case Language::TypeScript: return tree_sitter_tsx();
    case Language::JavaScript: return tree_sitter_javascript();
    case Language::Go: return tree_sitter_go();
    case Language::CSharp: return tree_sitter_c_sharp();
    case Language::Java: return tree_sitter_java();
    case Language::Ruby: return tree_sitter_ruby();
    case Language::Php: return tree_sitter_php();
    case Language::Swift: return tree_sitter_swift();
    case Language::Kotlin: return tree_sitter_kotlin();
    case Language::Scala: return tree_sitter_scala();
    case Language::Bash: return tree_sitter_bash();
    case Language::Dart: return tree_sitter_dart();
    case Language::Zig: return tree_sitter_zig();
    case Language::Lua: return tree_sitter_lua();
    case Language::R: return tree_sitter_r();
    case Language::Elixir: return tree_sitter_elixir();
    case Language::Haskell: return tree_sitter_haskell();
    case Language::Html: return tree_sitter_html();
    case Language::Css: return tree_sitter_css();
    case Language::C: return tree_sitter_c();
    case Language::Cpp: return tree_sitter_cpp();
    case Language::Json: return tree_sitter_json();
    default: return nullptr;
  }
}

Extracted extract_symbols(Language language, const TSTree* tree, std::string_view source) {
  switch (language) {
    case Language::Rust: return rust::extract(tree, source);
    case Language::Python: return python::extract(tree, source);
    case Language::TypeScript: return typescript::extract(tree, source);
    case Language::JavaScript: return javascript::extract(tree, source);
    case Language::Go: return go::extract(tree, source);
    case Language::CSharp: {
      Extracted out;
      csharp::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Java: return java::extract(tree, source);
    case Language::Ruby: {
      Extracted out;
      ruby::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Php: {
      Extracted out;
      php::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Swift: {
      Extracted out;
      swift::extract_children(ts_tree_root_node(tree), source, out.first, out.second, std::nullopt);
      return out;
    }
    case Language::Kotlin: return kotlin::extract(tree, source);
    case Language::Scala: return scala::extract(tree, source);
    case Language::Bash: return bash::extract(tree, source);
    case Language::Dart: return dart::extract(tree, source);
    case Language::Zig: return zig::extract(tree, source);
    case Language::Lua: return lua::extract(tree, source);
    case Language::R: return r::extract(tree, source);
    case Language::Elixir: return elixir::extract(tree, source);
    case Language::Haskell: return haskell::extract(tree, source);
    case Language::Html: {
      Extracted out;
      html::visit_node(ts_tree_root_node(tree), source, out.first, out.second);
      return out;
    }
    case Language::Css: return css::extract(tree, source);
    case Language::C: return c::extract(tree, source);
    case Language::Cpp: return cpp::extract(tree, source);
    case Language::Json: return json::extract(tree, source);
    default: return {};
  }
}

}  // namespace gax_ast::languages
