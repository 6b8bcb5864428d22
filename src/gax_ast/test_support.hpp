// A compact text of an outline, one line per Symbol (members indented under their owner) and per
// Import, so a table test states a whole expected outline in a few lines:
//   Function main sig="fn main()" @0:0-0:12
//   Impl Foo sig="impl Foo" @1:0-3:1
//     Method bar parent=Foo sig="fn bar(&self)" doc="/// Bar." @2:2-2:20
//   import "std::io" @4:0-4:12
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gax_ast/parse.hpp"
#include "gax_ast/types.hpp"
#include "gax_base/unicode.hpp"

namespace gax_ast::testing {

inline std::string_view kind_name(types::SymbolKind k) {
  using K = types::SymbolKind;
  switch (k) {
    case K::Function: return "Function";
    case K::Method: return "Method";
    case K::Struct: return "Struct";
    case K::Class: return "Class";
    case K::Enum: return "Enum";
    case K::Trait: return "Trait";
    case K::Interface: return "Interface";
    case K::Variable: return "Variable";
    case K::Module: return "Module";
    case K::TypeAlias: return "TypeAlias";
    case K::Impl: return "Impl";
  }
  return "?";
}

inline std::string span_text(const types::Span& s) {
  return "@" + std::to_string(s.start.first) + ":" + std::to_string(s.start.second) + "-" +
         std::to_string(s.end.first) + ":" + std::to_string(s.end.second);
}

inline void append_symbol(std::string& out, const types::Symbol& s, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += std::string(kind_name(s.kind)) + " " + s.name;
  if (s.parent) out += " parent=" + *s.parent;
  if (s.signature) out += " sig=" + gax_base::debug_quoted(*s.signature);
  if (s.doc_comment) out += " doc=" + gax_base::debug_quoted(*s.doc_comment);
  out += " " + span_text(s.span) + "\n";
  for (const auto& c : s.children) append_symbol(out, c, depth + 1);
}

inline std::string outline(const types::ParsedFile& f) {
  std::string out;
  for (const auto& s : f.symbols) append_symbol(out, s, 0);
  for (const auto& i : f.imports) {
    out += "import " + gax_base::debug_quoted(i.path);
    if (i.alias) out += " alias=" + gax_base::debug_quoted(*i.alias);
    out += " " + span_text(i.span) + "\n";
  }
  return out;
}

// The outline of `source` parsed as `language`, or "<no tree>" when parse gives nothing.
inline std::string outline_of(std::string_view source, types::Language language) {
  const auto parsed = parse(source, language);
  if (!parsed) return "<no tree>";
  return outline(*parsed);
}

// The source with its first line's indentation removed from every line: lets a table hold
// indented raw strings. A leading line feed is dropped.
inline std::string dedent(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  std::size_t indent = text.find_first_not_of(' ');
  if (indent == std::string_view::npos) indent = 0;
  std::string out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::size_t cut = 0;
    while (cut < indent && cut < line.size() && line[cut] == ' ') ++cut;
    out += line.substr(cut);
  }
  return out;
}

}  // namespace gax_ast::testing
