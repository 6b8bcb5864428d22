#include "gax_memory/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <unordered_map>

namespace gax_memory {
namespace {

// Walks code points with their byte spans.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = gax_base::next_code_point(text, pos);
    f(c, start, pos);
  }
}

// Splits at every code point for which `is_sep` holds, dropping empty pieces.
template <class P>
std::vector<std::string_view> split_by(std::string_view text, P&& is_sep) {
  std::vector<std::string_view> out;
  std::size_t piece_start = 0;
  for_each_code_point(text, [&](char32_t c, std::size_t start, std::size_t end) {
    if (is_sep(c)) {
      if (start > piece_start) out.push_back(text.substr(piece_start, start - piece_start));
      piece_start = end;
    }
  });
  if (text.size() > piece_start) out.push_back(text.substr(piece_start));
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct Language {
  std::uint8_t code;
  std::vector<std::string_view> markers;
};

const std::array<Language, 9>& languages() {
  static const std::array<Language, 9>& table = *new std::array<Language, 9>{{
      {0, {"fn ", "pub fn", "impl ", "trait ", "mod ", "#[", "let mut ", "::"}},
      {1, {"def ", "async def", "elif ", "self.", "import ", "__init__", "None", "True", "False"}},
      {2, {"function ", "const ", "let ", "var ", "=> ", "===", "!==", "require(", "console."}},
      {3, {"interface ", ": string", ": number", ": boolean", "readonly ", "as const"}},
      {4, {"func ", "package ", "go func", ":= ", "fmt."}},
      {5, {"public class", "private ", "protected ", "System.out", "@Override"}},
      {6, {"#include", "std::", "cout", "nullptr", "template<"}},
      {7, {"#!/bin", "echo ", "fi\n", "done\n", "esac", "$(", "export "}},
      {8, {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "CREATE TABLE", "ALTER TABLE", "JOIN "}},
  }};
  return table;
}

constexpr std::array<std::string_view, 7> kStrongFallback = {"fn ", "def ", "impl ", "struct ", "enum ", "=>", "->"};
constexpr std::array<std::string_view, 10> kWeakFallback = {"function ", "class ", "import ", "from ", "const ",
                                                            "let ",      "var ",   "export ", "pub ",  "use "};

constexpr std::array<std::string_view, 17> kCodeStopWords = {"return", "if",       "else", "for",    "while", "true",
                                                             "false",  "new",      "this", "static", "void",  "null",
                                                             "break",  "continue", "try",  "catch",  "throw"};

const std::vector<std::string_view>& keywords(std::uint8_t code) {
  static const std::vector<std::string_view> js = {"function", "const", "let",    "var",        "export",    "default",
                                                   "async",    "await", "typeof", "instanceof", "undefined", "require"};
  static const std::array<std::vector<std::string_view>, 10> table = {{
      {"fn",   "let",   "const", "pub",   "mut",   "use",  "mod",   "crate", "super", "struct", "enum",
       "impl", "trait", "async", "await", "where", "type", "match", "ref",   "move",  "dyn",    "unsafe"},
      {"def",    "class",    "import", "from",   "pass", "none", "self", "elif", "except", "finally", "yield",
       "lambda", "nonlocal", "global", "assert", "with", "as",   "in",   "is",   "not",    "and",     "or"},
      js,
      js,
      {"func", "package", "import", "defer", "go", "chan", "select", "range", "switch", "case", "fallthrough"},
      {"public", "private", "protected", "class", "interface", "extends", "implements", "final", "abstract",
       "synchronized", "volatile", "import", "package", "throws"},
      {"include", "namespace", "using", "template", "typename", "virtual", "override", "const", "auto", "inline",
       "extern", "typedef", "class", "struct", "enum"},
      {"echo", "fi", "do", "done", "then", "esac", "elif", "local", "export", "readonly", "set"},
      {"select", "from", "where", "and",  "or", "not", "insert", "into", "update", "set",    "delete", "create",
       "alter",  "drop", "table", "join", "on", "as",  "order",  "by",   "group",  "having", "limit"},
      {"fn", "let", "const", "var", "pub", "mut", "return", "def", "class", "import", "from", "function", "export",
       "default"},
  }};
  return table[code];
}

const std::vector<std::vector<std::string_view>>& synonym_groups() {
  static const std::vector<std::vector<std::string_view>> groups = {
      {"auth", "authenticate", "authorization", "credential", "login", "jwt", "token", "verify"},
      {"db", "database", "sql", "query", "postgres", "sqlite", "mysql"},
      {"err", "error", "exception", "panic", "fail", "failure"},
      {"config", "configuration", "setting", "preference", "option"},
      {"msg", "message", "notification", "alert", "event"},
      {"req", "request", "http", "api", "endpoint", "route"},
      {"resp", "response", "reply", "result", "output"},
      {"mem", "memory", "cache", "buffer", "storage"},
      {"exec", "execute", "run", "invoke", "call", "dispatch"},
      {"parse", "deserialize", "decode", "unmarshal", "extract"},
      {"serial", "serialize", "encode", "marshal", "format"},
      {"nav", "navigate", "redirect", "goto"},
  };
  return groups;
}

// Whether a trimmed line reads as "key: value" or "key = value".
bool is_key_value_line(std::string_view line) {
  auto early_without_blank = [&](std::size_t pos) {
    return pos < 30 && line.substr(0, pos).find(' ') == std::string_view::npos;
  };
  if (line.empty() || line.starts_with("#") || line.starts_with("//")) return false;
  if (auto eq = line.find(" = "); eq != std::string_view::npos) return early_without_blank(eq);
  if (auto colon = line.find(": "); colon != std::string_view::npos) return early_without_blank(colon);
  return false;
}

}  // namespace

namespace {
template <class P>
std::string_view trim_by(std::string_view text, P&& keep) {
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](char32_t c, std::size_t start, std::size_t end) {
    if (keep(c)) {
      if (first == text.size()) first = start;
      last = end;
    }
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}
}  // namespace

std::string_view trim_non_alphanumeric(std::string_view text) {
  return trim_by(text, [](char32_t c) { return is_alphanumeric(c); });
}

std::uint8_t detect_content_type(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (!t.empty() && (t.front() == '{' || t.front() == '[') && (t.back() == '}' || t.back() == ']'))
    return content_type::kStructured;
  if (t.starts_with("---")) return content_type::kStructured;

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < t.size();) {
    std::size_t nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() >= 2) {
    std::size_t kv = 0;
    for (auto line : lines)
      if (is_key_value_line(trim_white_space(line))) ++kv;
    if (static_cast<double>(kv) / static_cast<double>(lines.size()) > 0.6) return content_type::kStructured;
  }

  std::uint8_t best = 0;
  int best_score = -1;
  for (const auto& lang : languages()) {
    int score = 0;
    for (auto m : lang.markers)
      if (contains(text, m)) ++score;
    if (score >= best_score) {  // later language wins a tie
      best_score = score;
      best = lang.code;
    }
  }
  if (best_score >= 2) return best;

  const int braces = contains(text, "{") && contains(text, "}") ? 1 : 0;
  const int calls = contains(text, "(") && contains(text, ";") ? 1 : 0;
  const int s = braces + calls;
  int strong = 0;
  int weak = 0;
  for (auto m : kStrongFallback)
    if (contains(text, m)) ++strong;
  for (auto m : kWeakFallback)
    if (contains(text, m)) ++weak;
  const bool code = strong >= 2 || (strong == 1 && (weak > 0 || s > 0)) || (s > 0 && (weak >= 2 || strong + weak >= 3));
  if (!code) return content_type::kProse;
  return best_score == 1 ? best : content_type::kGenericCode;
}

TermSet tokenize(std::string_view text) {
  TermSet out;
  auto pieces = split_by(text, [](char32_t c) {
    return is_white_space(c) || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
  for (auto piece : pieces) {
    auto trimmed = trim_white_space(piece);
    if (!trimmed.empty()) out.insert(to_lower(trimmed));
  }
  return out;
}

std::vector<std::string> tokenize_code(std::string_view text) {
  static constexpr std::string_view kSeparators = "!\"#&'()*+,-./:;<=>[]_{|}";
  std::vector<std::string> out;
  auto pieces = split_by(text, [](char32_t c) {
    return is_white_space(c) || (c < 0x80 && kSeparators.find(static_cast<char>(c)) != std::string_view::npos);
  });
  for (auto piece : pieces) {
    auto trimmed = trim_white_space(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

TermSet tokenize_for_content(std::string_view text, std::uint8_t code) {
  if (code > content_type::kGenericCode) return tokenize(text);
  const auto& kw = keywords(code);
  auto stopped = [&](std::string_view w) {
    return std::find(kCodeStopWords.begin(), kCodeStopWords.end(), w) != kCodeStopWords.end() ||
           std::find(kw.begin(), kw.end(), w) != kw.end();
  };
  TermSet out;
  auto finish = [&](std::string& word) {
    if (!word.empty()) {
      std::string lower = to_lower(word);
      if (lower.size() > 1 && !stopped(lower)) out.insert(std::move(lower));
      word.clear();
    }
  };
  for (const auto& piece : tokenize_code(text)) {
    const auto cps = decode_utf8(piece);
    std::string word;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      const char32_t c = cps[i];
      if (!is_alphanumeric(c)) {
        finish(word);
        continue;
      }
      if (i > 0 && is_uppercase(c)) {
        const char32_t prev = cps[i - 1];
        const bool split = is_lowercase(prev) || (is_uppercase(prev) && i + 1 < cps.size() && is_lowercase(cps[i + 1]));
        if (split) finish(word);
      }
      append_utf8(word, c);
    }
    finish(word);
  }
  return out;
}

std::string stem(std::string_view word) {
  std::string w = to_lower(word);
  const std::size_t n = w.size();
  if (n <= 3) return w;
  struct Rule {
    std::size_t min_len;
    std::vector<std::string_view> suffixes;
  };
  static const std::array<Rule, 4>& rules = *new std::array<Rule, 4>{{
      {8, {"ation"}},
      {7, {"tion", "ment", "ness", "able", "ible", "ence", "ance"}},
      {6, {"ing", "ful", "ous", "ive", "ize", "ise", "ify", "ate"}},
      {5, {"ed", "er", "ly", "al", "es"}},
  }};
  for (const auto& rule : rules) {
    if (n < rule.min_len) continue;
    for (auto suffix : rule.suffixes) {
      if (w.ends_with(suffix)) {
        w.resize(n - suffix.size());
        return w;
      }
    }
  }
  if (w.back() == 's' && w[n - 2] != 's') w.pop_back();
  return w;
}

TermSet synonym_expand(std::string_view word) {
  const std::string t = to_lower(word);
  const std::string s = stem(t);
  static const std::vector<std::vector<std::string>>& group_stems = *new std::vector<std::vector<std::string>>([] {
    std::vector<std::vector<std::string>> out;
    for (const auto& group : synonym_groups()) {
      out.emplace_back();
      for (auto m : group) out.back().push_back(stem(m));
    }
    return out;
  }());
  TermSet out;
  const auto& groups = synonym_groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    bool hit = false;
    for (std::size_t k = 0; k < groups[g].size() && !hit; ++k) hit = groups[g][k] == t || group_stems[g][k] == s;
    if (hit)
      for (auto m : groups[g]) out.emplace(m);
  }
  return out;
}

float term_weight(std::size_t df, std::size_t n) {
  const float nn = static_cast<float>(std::max<std::size_t>(n, 1));
  const float w = std::log(nn / static_cast<float>(df + 1));
  return std::max(w, 0.1f);
}

}  // namespace gax_memory
