#include "gax_runtime/binding/signature.hpp"

#include <algorithm>
#include <charconv>

#include "gax_base/unicode.hpp"

namespace gax_runtime::binding {
namespace {

// Every entry's list is parsed at import: plain ASCII tests, not the C
// library's locale-aware ones (a call per character).
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_word(char c) { return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z') || c == '_'; }

std::string_view trim(std::string_view s) { return gax_base::trim_ascii(s); }

bool is_identifier(std::string_view s) {
  if (s.empty() || is_digit(s.front())) return false;
  return std::all_of(s.begin(), s.end(), is_word);
}

std::expected<Param, std::string> parse_param(std::string_view item) {
  Param p;
  std::string_view def_text;
  if (auto eq = item.find('='); eq != std::string_view::npos) {
    def_text = trim(item.substr(eq + 1));
    item = item.substr(0, eq);
  }
  auto colon = item.find(':');
  if (colon == std::string_view::npos) return std::unexpected("parameter without a type: " + std::string(item));
  auto name = trim(item.substr(0, colon));
  auto type = trim(item.substr(colon + 1));
  if (!is_identifier(name)) return std::unexpected("bad parameter name: " + std::string(name));
  p.name = std::string(name);
  bool or_none = false;
  if (auto bar = type.find('|'); bar != std::string_view::npos) {
    if (trim(type.substr(bar + 1)) != "None")
      return std::unexpected("only '| None' may follow a type: " + std::string(type));
    or_none = true;
    type = trim(type.substr(0, bar));
  }
  if (type == "str")
    p.kind = Kind::text;
  else if (type == "json")
    p.kind = Kind::json;
  else if (type == "u32")
    p.kind = Kind::u32;
  else if (type == "u64")
    p.kind = Kind::u64;
  else if (type == "f64")
    p.kind = Kind::f64;
  else if (type == "bool")
    p.kind = Kind::boolean;
  else if (type == "list[str]")
    p.kind = Kind::text_list;
  else if (type == "object")
    p.kind = Kind::object;
  else if (is_identifier(type) && is_upper(type.front())) {
    p.kind = Kind::instance;
    p.class_name = std::string(type);
  } else {
    return std::unexpected("unknown parameter type: " + std::string(type));
  }
  if (def_text.empty()) {
    if (or_none) return std::unexpected("'| None' needs '= None': " + p.name);
    p.def = Default::required;
  } else if (def_text == "None") {
    if (!or_none) return std::unexpected("default None needs '| None': " + p.name);
    p.def = Default::none;
  } else if (def_text == "True" || def_text == "False") {
    if (p.kind != Kind::boolean || or_none)
      return std::unexpected("True/False default on a non-bool parameter: " + p.name);
    p.def = def_text == "True" ? Default::true_ : Default::false_;
  } else if (!def_text.empty() &&
             std::all_of(def_text.begin(), def_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    if ((p.kind != Kind::u32 && p.kind != Kind::u64) || or_none)
      return std::unexpected("integer default on a non-integer parameter: " + p.name);
    auto [end, ec] = std::from_chars(def_text.data(), def_text.data() + def_text.size(), p.integer_default);
    if (ec != std::errc() || end != def_text.data() + def_text.size() ||
        (p.kind == Kind::u32 && p.integer_default > 0xffffffffu))
      return std::unexpected("integer default out of range: " + p.name);
    p.def = Default::integer;
  } else {
    return std::unexpected("unsupported default: " + std::string(def_text));
  }
  return p;
}

}  // namespace

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  Signature sig;
  text = trim(text);
  if (text.empty()) return sig;
  sig.params.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  bool seen_optional = false;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (item == "*") {
      if (sig.keyword_only != static_cast<std::size_t>(-1) || comma == std::string_view::npos)
        return std::unexpected("'*' must appear once, before a parameter");
      sig.keyword_only = sig.params.size();
      text = text.substr(comma + 1);
      continue;
    }
    auto p = parse_param(item);
    if (!p) return std::unexpected(p.error());
    for (const auto& q : sig.params)
      if (q.name == p->name) return std::unexpected("duplicate parameter: " + p->name);
    if (sig.keyword_only != static_cast<std::size_t>(-1) && !p->optional())
      return std::unexpected("keyword-only parameter without a default: " + p->name);
    if (p->optional()) {
      seen_optional = true;
    } else {
      if (seen_optional) return std::unexpected("required parameter after an optional one: " + p->name);
      ++sig.required;
    }
    sig.params.push_back(std::move(*p));
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return sig;
}

std::string Signature::text_signature(bool self_marker) const {
  std::size_t size = 16;
  for (const Param& p : params) size += p.name.size() + 11;  // ", *, " and "=False" at most
  std::string out;
  out.reserve(size);
  out += "(";
  if (self_marker) out += params.empty() ? "$self" : "$self, ";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    if (i == keyword_only) out += "*, ";
    out += params[i].name;
    switch (params[i].def) {
      case Default::required: break;
      case Default::none: out += "=None"; break;
      case Default::true_: out += "=True"; break;
      case Default::false_: out += "=False"; break;
      case Default::integer: out += "=" + std::to_string(params[i].integer_default); break;
    }
  }
  out += ")";
  return out;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace gax_runtime::binding
