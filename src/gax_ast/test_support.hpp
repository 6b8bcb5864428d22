// A compact text of an outline, one line per Symbol (members indented under their owner) and per
// Import, so a table test states a whole expected outline in a few lines:
//   Function main sig="fn main()" @0:0-0:12
//   Impl Foo sig="impl Foo" @1:0-3:1
//     Method bar parent=Foo sig="fn bar(&self)" doc="/// Bar." @2:2-2:20
//   import "std::io" @4:0-4:12
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether a C or C++ outline name has the shape of a name: an identifier, a destructor ("~T"), an
// operator ("operator==", "operator()", "operator new[]"), or such names joined by "::" (a leading
// "::" too), a scope optionally with template arguments without white space ("Box<T>::get"). Never
// empty, never a keyword, never white space or a line break outside an operator's own spelling
// ("operator new", "operator bool").
inline bool is_identifier_start(unsigned char c) { return c == '_' || c == '$' || std::isalpha(c) || c >= 0x80; }
inline bool is_identifier_char(unsigned char c) { return is_identifier_start(c) || std::isdigit(c); }

// The keywords a broken declaration could leave where its name belongs.
inline bool is_declaration_keyword(std::string_view t) {
  static constexpr std::string_view kKeywords[] = {
      "struct",   "union",    "enum",    "class",    "typedef", "extern",    "static", "const",   "volatile",
      "inline",   "void",     "char",    "short",    "int",     "long",      "float",  "double",  "signed",
      "unsigned", "bool",     "auto",    "register", "return",  "if",        "else",   "while",   "for",
      "do",       "switch",   "case",    "default",  "break",   "continue",  "goto",   "sizeof",  "namespace",
      "template", "typename", "virtual", "public",   "private", "protected", "using",  "operator"};
  for (const auto k : kKeywords)
    if (t == k) return true;
  return false;
}

inline bool is_identifier(std::string_view t) {
  if (t.empty() || !is_identifier_start(static_cast<unsigned char>(t[0]))) return false;
  for (const char c : t)
    if (!is_identifier_char(static_cast<unsigned char>(c))) return false;
  return !is_declaration_keyword(t);
}

// "operator" and what it names: punctuation ("==", "()", "[]", "->*"), "new"/"delete" with or
// without "[]", a literal suffix ("\"\"_km"), or a conversion to a type spelled without a line break.
inline bool is_operator_name(std::string_view t) {
  if (!t.starts_with("operator")) return false;
  std::string_view rest = t.substr(8);
  if (rest.empty() || rest.find_first_of("\r\n") != std::string_view::npos) return false;
  if (rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == ' ' || rest.back() == ' ') return false;
  // new, delete, a conversion (bool, T*, std::string): a type, never a parameter list or a body.
  if (is_identifier_start(static_cast<unsigned char>(rest.front())))
    return rest.find_first_of("(){};,=") == std::string_view::npos;
  if (rest.starts_with("\"\"")) return is_identifier(rest.substr(2));
  return rest.find(' ') == std::string_view::npos;
}

// A scope's template arguments: balanced angle brackets with no white space inside.
inline bool is_template_arguments(std::string_view t) {
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return false;
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (std::isspace(static_cast<unsigned char>(c))) return false;
    if (c == '<') ++depth;
    if (c == '>' && --depth == 0 && i + 1 != t.size()) return false;
  }
  return depth == 0;
}

inline bool is_name_part(std::string_view part, bool last) {
  if (is_operator_name(part)) return last;
  if (part.starts_with('~')) return last && is_identifier(part.substr(1));
  const std::size_t angle = part.find('<');
  if (angle == std::string_view::npos) return is_identifier(part);
  return is_identifier(part.substr(0, angle)) && is_template_arguments(part.substr(angle));
}

inline bool is_name_shaped(std::string_view name) {
  if (name.starts_with("::")) name.remove_prefix(2);
  if (name.empty()) return false;
  // Split on "::" outside template arguments.
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == from && name.substr(i).starts_with("operator")) break;  // an operator is the last part
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name.substr(i).starts_with("::")) {
      parts.push_back(name.substr(from, i - from));
      from = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(from));
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!is_name_part(parts[i], i + 1 == parts.size())) return false;
  return true;
}

// Whether a C or C++ outline symbol's name has that shape; an anonymous namespace is the one
// Symbol named by a placeholder, "(anonymous)".
// A macro may be named by a keyword (`#define bool char`).
inline bool has_name_shape(const types::Symbol& s) {
  if (s.kind == types::SymbolKind::Module && s.name == "(anonymous)") return true;
  if (s.signature && s.signature->starts_with("#") && is_declaration_keyword(s.name)) return true;
  return is_name_shaped(s.name);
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
