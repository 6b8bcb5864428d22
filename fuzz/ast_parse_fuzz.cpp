// The source-code outline: any bytes, read as any language (one this build has no grammar for
// included). Nothing may crash or hang; every span lies inside the text with its start before its
// end, and every text the outline holds is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_ast/parse.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/unicode.hpp"

namespace {

std::string_view g_source;

void check_span(const gax_ast::types::Span& s) {
  if (s.start_byte > s.end_byte || s.end_byte > g_source.size()) std::abort();
  if (s.start > s.end) std::abort();
}

void check_text(const std::string& t) {
  if (!gax_base::is_valid_utf8(t)) std::abort();
}

void check_symbol(const gax_ast::types::Symbol& s, int depth) {
  // The outline is shallow by construction, whatever the nesting of the text.
  if (depth > 4) std::abort();
  check_span(s.span);
  check_text(s.name);
  if (s.signature) check_text(*s.signature);
  if (s.doc_comment) check_text(*s.doc_comment);
  if (s.parent) check_text(*s.parent);
  if (static_cast<int>(s.kind) == 7 || static_cast<int>(s.kind) > 11) std::abort();
  for (const auto& c : s.children) check_symbol(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto language = static_cast<gax_ast::types::Language>(data[0] % 26);
  g_source = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  // The harness is its own composition root: the real clock bounds a parse, whatever its size.
  static const auto clock = gax_base::system_clock();
  gax_ast::ParseLimits limits;
  limits.clock = clock.get();
  limits.base_parse_time = std::chrono::milliseconds(2000);
  limits.parse_time_per_mib = std::chrono::milliseconds(0);
  const auto parsed = gax_ast::parse(g_source, language, limits);
  if (!parsed) return 0;
  if (parsed->language != language) std::abort();
  for (const auto& s : parsed->symbols) check_symbol(s, 0);
  for (const auto& i : parsed->imports) {
    check_span(i.span);
    check_text(i.path);
    if (i.alias) check_text(*i.alias);
  }
  return 0;
}
