// The outline of a source text: its top-level declarations (some with their members nested) and
// its imports. Plain owned values; the syntax tree they were read from is gone by the time the
// caller sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TSNode;

namespace gax_ast::types {

// The language of a text, and with it the grammar it is parsed with. The codes never leave the
// process.
enum class Language : std::uint8_t {
  Rust = 0,
  Python = 1,
  TypeScript = 2,  // parsed with the TSX grammar, JSX or not
  JavaScript = 3,
  Go = 4,
  CSharp = 5,
  Java = 6,
  C = 7,
  Cpp = 8,
  Ruby = 9,
  Php = 10,
  Swift = 11,
  Kotlin = 12,
  Scala = 13,
  Dart = 14,
  Zig = 15,
  Lua = 16,
  Elixir = 17,
  Haskell = 18,
  R = 19,
  Bash = 20,
  Html = 21,
  Css = 22,
  Json = 23,
};

enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Class = 3,
  Enum = 4,
  Trait = 5,
  Interface = 6,
  Variable = 8,  // also a data key
  Module = 9,    // also a data key whose value is an object
  TypeAlias = 10,
  Impl = 11,
};

// Where a node lies: byte offsets, and zero-based (row, column) points with columns in bytes.
struct Span {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::pair<std::uint32_t, std::uint32_t> start{0, 0};
  std::pair<std::uint32_t, std::uint32_t> end{0, 0};

  static Span from_node(const TSNode& node);
  bool operator==(const Span&) const = default;
};

struct Symbol {
  std::string name;
  std::optional<std::string> signature;
  std::vector<Symbol> children;
  std::optional<std::string> doc_comment;
  std::optional<std::string> parent;  // the enclosing declaration's name, copied
  Span span;
  SymbolKind kind = SymbolKind::Function;
};

struct Import {
  std::string path;
  std::optional<std::string> alias;
  Span span;
};

struct ParsedFile {
  std::vector<Symbol> symbols;
  std::vector<Import> imports;
  Language language = Language::Rust;
};

}  // namespace gax_ast::types
