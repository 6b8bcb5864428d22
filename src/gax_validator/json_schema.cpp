#include "gax_validator/internal/json_schema.hpp"

// Without this the schema parser prints and aborts the process on a malformed schema. <stdexcept>
// must come first: the header includes it inside its own namespace otherwise.
#define VALIJSON_USE_EXCEPTIONS 1
#include <re2/re2.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/adapters/std_string_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validation_visitor.hpp>
#include <valijson/validator.hpp>
#include <vector>

// The stock visitor matches 'pattern', 'patternProperties' and the date/time formats with
// std::regex, whose backtracking can exhaust the stack on long outside input. These
// specialisations do the same checks with RE2 (linear time) and plain parsing. They must stay
// ahead of every use of the visitor in this file.
namespace gax_validator::detail {

// Compiled patterns, per thread, so concurrent validations share nothing.
const RE2* compiled_pattern(const std::string& pattern) {
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second.get();
  if (cache.size() >= 256) cache.clear();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  return cache.emplace(pattern, std::move(re)).first->second.get();
}

// An unanchored search, as ECMAScript's RegExp.test does; false when the pattern does not compile.
bool pattern_matches(const std::string& pattern, std::string_view text, bool& compiled) {
  const RE2* re = compiled_pattern(pattern);
  compiled = re->ok();
  return compiled && RE2::PartialMatch(text, *re);
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int two(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// "YYYY-MM-DD" with any number of year digits; month and day as the format's pattern allows.
bool parse_date(std::string_view s, int& month, int& day) {
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos || !digits(s.substr(0, dash))) return false;
  std::string_view rest = s.substr(dash + 1);
  if (rest.size() != 5 || rest[2] != '-' || !digits(rest.substr(0, 2)) || !digits(rest.substr(3, 2))) return false;
  month = two(rest.substr(0, 2));
  day = two(rest.substr(3, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// "hh:mm:ss", optional fraction, then "Z"/"z" or a "+hh:mm"/"-hh:mm" offset.
bool parse_time(std::string_view s) {
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!digits(s.substr(0, 2)) || !digits(s.substr(3, 2)) || !digits(s.substr(6, 2))) return false;
  if (two(s.substr(0, 2)) > 23 || two(s.substr(3, 2)) > 59 || two(s.substr(6, 2)) > 60) return false;
  std::size_t i = 8;
  if (s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return false;
    i = j;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  if (!digits(zone.substr(1, 2)) || !digits(zone.substr(4, 2))) return false;
  return two(zone.substr(1, 2)) <= 23 && two(zone.substr(4, 2)) <= 59;
}

bool day_in_month(int month, int day) {
  if (month == 2) return day <= 29;
  const int limit = (month <= 7) == (month % 2 == 0) ? 30 : 31;
  return day <= limit;
}

// ---- Exact numbers ----
//
// The schema library keeps every bound as a double and compares through doubles, so integers
// beyond 2^53 (and all unsigned ones beyond 2^63, which it cannot hold at all) are compared
// inexactly: near 2^64 whole ranges of distinct integers read as one value. Such numbers are
// handed to it as tags instead: a negative subnormal double whose bits name an entry of a table
// holding the exact number. Equal numbers get equal tags (the tables are interned), so the
// library's own equality ('const', 'enum', 'uniqueItems') stays exact, and the ordered keywords
// ('maximum', 'minimum' and their exclusive forms, 'multipleOf') and 'type' read the table. A
// real negative subnormal gets a tag too, so a tag never collides with a real value.
struct Exact {
  bool integer = false;
  __int128 i = 0;  // the integer, when `integer`
  double d = 0.0;  // the double otherwise
  bool operator<(const Exact& o) const {
    if (integer != o.integer) return integer < o.integer;
    if (integer) return i < o.i;
    return std::bit_cast<std::uint64_t>(d) < std::bit_cast<std::uint64_t>(o.d);
  }
};

constexpr std::uint64_t kSign = 0x8000000000000000ull;
constexpr std::uint64_t kExponent = 0x7FF0000000000000ull;
constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFull;
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

bool is_tag(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits & kSign) != 0 && (bits & kExponent) == 0 && (bits & kMantissa) != 0;
}

// The numbers of one schema, then those a validation adds after them.
struct ExactTable {
  std::vector<Exact> values;
  std::map<Exact, std::size_t> index;
  const ExactTable* base = nullptr;  // the schema's, for a validation's own table

  std::size_t offset() const { return base ? base->values.size() : 0; }

  // The tag of `e`, made when new.
  std::optional<double> tag(const Exact& e) {
    if (base) {
      if (auto it = base->index.find(e); it != base->index.end()) return encode(it->second);
    }
    auto it = index.find(e);
    if (it != index.end()) return encode(offset() + it->second);
    const std::size_t n = offset() + values.size();
    if (n + 1 >= kMantissa) return std::nullopt;
    index.emplace(e, values.size());
    values.push_back(e);
    return encode(n);
  }
  const Exact* find(double tag) const {
    const std::uint64_t n = (std::bit_cast<std::uint64_t>(tag) & kMantissa) - 1;
    if (n < offset()) return &base->values[n];
    if (n - offset() < values.size()) return &values[n - offset()];
    return nullptr;
  }
  static double encode(std::size_t n) { return std::bit_cast<double>(kSign | (static_cast<std::uint64_t>(n) + 1)); }
};

// The table of the validation running on this thread.
thread_local const ExactTable* t_exact = nullptr;

// The exact number a value stands for, or nothing when it is not a number that needs a tag.
std::optional<Exact> needs_tag(const gax_json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: {
      const std::int64_t x = v.get_int64();
      if (x > kTwo53 || x < -kTwo53) return Exact{true, x, 0.0};
      return std::nullopt;
    }
    case boost::json::kind::uint64: {
      const std::uint64_t x = v.get_uint64();
      if (x > static_cast<std::uint64_t>(kTwo53)) return Exact{true, static_cast<__int128>(x), 0.0};
      return std::nullopt;
    }
    case boost::json::kind::double_:
      if (is_tag(v.get_double())) return Exact{false, 0, v.get_double()};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// `v` with every number that needs one replaced by its tag; integers that fit a signed 64-bit
// value are made signed (the library reads no other integers). Fails when the table is full.
std::optional<gax_json::Value> tagged(const gax_json::Value& v, ExactTable& table) {
  if (auto e = needs_tag(v)) {
    auto t = table.tag(*e);
    if (!t) return std::nullopt;
    return gax_json::Value(*t);
  }
  switch (v.kind()) {
    case boost::json::kind::uint64:
      return gax_json::Value(static_cast<std::int64_t>(v.get_uint64()));  // at most 2^53 here
    case boost::json::kind::array: {
      gax_json::Array out;
      out.reserve(v.get_array().size());
      for (const auto& el : v.get_array()) {
        auto t = tagged(el, table);
        if (!t) return std::nullopt;
        out.push_back(std::move(*t));
      }
      return gax_json::Value(std::move(out));
    }
    case boost::json::kind::object: {
      gax_json::Object out;
      out.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) {
        auto t = tagged(m.value(), table);
        if (!t) return std::nullopt;
        out.emplace(m.key(), std::move(*t));
      }
      return gax_json::Value(std::move(out));
    }
    default: return v;
  }
}

// The library reads integers only from signed 64-bit values, while our reader keeps non-negative
// integers unsigned: those that fit are made signed, larger ones doubles (as keywords other than
// the compared ones always read them).
gax_json::Value signed_only(const gax_json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64: {
      const std::uint64_t u = v.get_uint64();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return gax_json::Value(static_cast<std::int64_t>(u));
      return gax_json::Value(static_cast<double>(u));
    }
    case boost::json::kind::array: {
      gax_json::Array out;
      out.reserve(v.get_array().size());
      for (const auto& el : v.get_array()) out.push_back(signed_only(el));
      return out;
    }
    case boost::json::kind::object: {
      gax_json::Object out;
      out.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) out.emplace(m.key(), signed_only(m.value()));
      return out;
    }
    default: return v;
  }
}

// The keywords whose numbers the comparisons above read exactly.
bool exact_keyword(std::string_view key) {
  return key == "maximum" || key == "minimum" || key == "exclusiveMaximum" || key == "exclusiveMinimum" ||
         key == "multipleOf";
}

// A schema with the numbers of its comparisons and of its 'const' and 'enum' values tagged. Only
// the places where a schema holds a schema are walked, so a property named "const" is not taken
// for the keyword; every other number is left for the library to read as before.
std::optional<gax_json::Value> tagged_schema(const gax_json::Value& v, ExactTable& table);

std::optional<gax_json::Value> tagged_schemas_in(const gax_json::Value& v, ExactTable& table, bool map) {
  if (map && v.is_object()) {
    gax_json::Object out;
    for (const auto& m : v.get_object()) {
      auto t = tagged_schema(m.value(), table);
      if (!t) return std::nullopt;
      out.emplace(m.key(), std::move(*t));
    }
    return gax_json::Value(std::move(out));
  }
  if (!map && v.is_array()) {
    gax_json::Array out;
    for (const auto& el : v.get_array()) {
      auto t = tagged_schema(el, table);
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    }
    return gax_json::Value(std::move(out));
  }
  return tagged_schema(v, table);
}

std::optional<gax_json::Value> tagged_schema(const gax_json::Value& v, ExactTable& table) {
  if (!v.is_object()) return signed_only(v);
  gax_json::Object out;
  out.reserve(v.get_object().size());
  for (const auto& m : v.get_object()) {
    const std::string_view key = m.key();
    const gax_json::Value& val = m.value();
    std::optional<gax_json::Value> t;
    if (key == "const" || key == "enum" || (exact_keyword(key) && val.is_number())) {
      t = tagged(val, table);
    } else if (key == "properties" || key == "patternProperties" || key == "definitions" || key == "dependencies") {
      t = tagged_schemas_in(val, table, true);
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf" || key == "items") {
      t = tagged_schemas_in(val, table, false);
    } else if (key == "not" || key == "if" || key == "then" || key == "else" || key == "additionalProperties" ||
               key == "additionalItems" || key == "contains" || key == "propertyNames") {
      t = tagged_schema(val, table);
    } else {
      t = signed_only(val);  // other keywords read as before
    }
    if (!t) return std::nullopt;
    out.emplace(key, std::move(*t));
  }
  return gax_json::Value(std::move(out));
}

// The exact value of a number the library holds as a double (a tag or a plain double).
std::optional<Exact> exact_of_double(double d) {
  if (is_tag(d)) {
    if (t_exact == nullptr) return std::nullopt;
    const Exact* e = t_exact->find(d);
    return e ? std::optional<Exact>(*e) : std::nullopt;
  }
  return Exact{false, 0, d};
}

// -1, 0 or 1 as a is below, equal to or above b; nothing when a NaN is involved.
std::optional<int> compare(const Exact& a, const Exact& b) {
  if (a.integer && b.integer) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (!a.integer && !b.integer) {
    if (std::isnan(a.d) || std::isnan(b.d)) return std::nullopt;
    return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
  }
  if (!a.integer) {
    auto r = compare(b, a);
    if (!r) return r;
    return -*r;
  }
  // An integer against a double, exactly.
  const double d = b.d;
  if (std::isnan(d)) return std::nullopt;
  constexpr double kTwo126 = 85070591730234615865843651857942052864.0;
  if (d >= kTwo126) return -1;
  if (d <= -kTwo126) return 1;
  const double fl = std::floor(d);
  const auto fi = static_cast<__int128>(fl);
  if (a.i < fi) return -1;
  if (a.i > fi) return 1;
  return fl == d ? 0 : -1;
}

std::string exact_text(const Exact& e) {
  if (!e.integer) return std::to_string(e.d);
  __int128 v = e.i;
  const bool negative = v < 0;
  std::string digits;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Whether `value` is a multiple of `divisor`: exact for integers, as the library does otherwise.
bool multiple_of(const Exact& value, const Exact& divisor) {
  if (value.integer) {
    if (value.i == 0) return true;
    if (divisor.integer) return divisor.i != 0 && value.i % divisor.i == 0;
    if (std::isfinite(divisor.d) && std::trunc(divisor.d) == divisor.d && std::fabs(divisor.d) < 1.7e38) {
      const auto div = static_cast<__int128>(divisor.d);
      return div != 0 && value.i % div == 0;
    }
    const double r = std::remainder(static_cast<double>(value.i), divisor.d);
    return std::fabs(r) <= std::numeric_limits<double>::epsilon();
  }
  if (value.d == 0) return true;
  const double div = divisor.integer ? static_cast<double>(divisor.i) : divisor.d;
  if (divisor.integer || (std::isfinite(div) && std::trunc(div) == div)) {
    // An integer divisor: a number with a fraction is no multiple; a whole one, exactly (fmod is exact).
    if (!std::isfinite(value.d) || std::trunc(value.d) != value.d) return false;
    return div != 0 && std::fmod(value.d, div) == 0;
  }
  const double r = std::remainder(value.d, div);
  return std::fabs(r) <= std::numeric_limits<double>::epsilon();
}

}  // namespace gax_validator::detail

namespace valijson {

using InstanceVisitor = ValidationVisitor<adapters::BoostJsonAdapter>;
using KeyVisitor = ValidationVisitor<adapters::StdStringAdapter>;

namespace {
template <class Target>
bool check_pattern(const Target& target, bool strict, const constraints::PatternConstraint& constraint,
                   ValidationResults* results, const std::vector<std::string>& context) {
  if ((strict && !target.isString()) || !target.maybeString()) return true;
  const std::string pattern(constraint.getPattern<std::string::allocator_type>());
  bool compiled = true;
  if (gax_validator::detail::pattern_matches(pattern, target.asString(), compiled)) return true;
  if (results) {
    results->pushError(context, compiled ? "Failed to match regex specified by 'pattern' constraint."
                                         : "Failed to compile regex specified by 'pattern' constraint.");
  }
  return false;
}
}  // namespace

template <>
bool InstanceVisitor::visit(const constraints::PatternConstraint& constraint) {
  return check_pattern(m_target, m_strictTypes, constraint, m_results, m_context);
}

template <>
bool KeyVisitor::visit(const constraints::PatternConstraint& constraint) {
  return check_pattern(m_target, m_strictTypes, constraint, m_results, m_context);
}

template <>
bool InstanceVisitor::visit(const constraints::FormatConstraint& constraint) {
  // Formats constrain strings only.
  if (!m_target.isString()) return true;
  const std::string s = m_target.asString();
  const std::string& format = constraint.getFormat();
  auto fail = [&](const char* text) {
    if (m_results) m_results->pushError(m_context, text);
    return false;
  };
  int month = 0;
  int day = 0;
  if (format == "date") {
    if (!gax_validator::detail::parse_date(s, month, day)) return fail("String should be a valid date");
    if (!gax_validator::detail::day_in_month(month, day)) return fail("String should be a valid date-time");
  } else if (format == "time") {
    if (!gax_validator::detail::parse_time(s)) return fail("String should be a valid time");
  } else if (format == "date-time") {
    const std::size_t t = s.find_first_of("Tt");
    if (t == std::string::npos || !gax_validator::detail::parse_date(std::string_view(s).substr(0, t), month, day) ||
        !gax_validator::detail::parse_time(std::string_view(s).substr(t + 1))) {
      return fail("String should be a valid date-time");
    }
    if (!gax_validator::detail::day_in_month(month, day)) return fail("String should be a valid date-time");
  }
  return true;
}

// Integers beyond the signed 64-bit range (an unsigned one such as 18446744073709551615, or a
// larger one) only fit a double here, which the stock check never counts as "integer". A number
// without a fractional part is an integer to JSON Schema, so such a double is one.
template <>
bool InstanceVisitor::visit(const constraints::TypeConstraint& constraint) {
  if (m_target.isDouble()) {
    const double d = m_target.getDouble();
    constexpr double kTwo63 = 9223372036854775808.0;
    const auto exact = gax_validator::detail::is_tag(d) ? gax_validator::detail::exact_of_double(d) : std::nullopt;
    if ((exact && exact->integer) || (std::isfinite(d) && std::trunc(d) == d && (d >= kTwo63 || d <= -kTwo63))) {
      bool integer_named = false;
      constraint.applyToNamedTypes([&](constraints::TypeConstraint::JsonType t) {
        integer_named = t == constraints::TypeConstraint::kInteger;
        return !integer_named;
      });
      if (integer_named) return true;
    }
  }
  // The stock check.
  bool validated = false;
  constraint.applyToNamedTypes(ValidateNamedTypes(m_target, false, true, m_strictTypes, &validated));
  if (validated) return true;
  unsigned int numValidated = 0;
  constraint.applyToSchemaTypes(
      ValidateSubschemas(m_target, m_context, false, true, *this, nullptr, &numValidated, nullptr));
  if (numValidated > 0) return true;
  if (m_results) m_results->pushError(m_context, "Value type not permitted by 'type' constraint.");
  return false;
}

namespace {

// The exact number of the value being validated; nothing when it is not a number.
std::optional<gax_validator::detail::Exact> exact_target(const adapters::BoostJsonAdapter& target) {
  if (target.isInteger()) return gax_validator::detail::Exact{true, target.getInteger(), 0.0};
  if (target.isDouble()) return gax_validator::detail::exact_of_double(target.getDouble());
  return std::nullopt;
}

// The bound as the schema wrote it: its own text for an exact integer, the library's otherwise.
std::string bound_text(double bound) {
  if (auto e = gax_validator::detail::exact_of_double(bound); e && gax_validator::detail::is_tag(bound)) {
    return gax_validator::detail::exact_text(*e);
  }
  return std::to_string(bound);
}

}  // namespace

// 'maximum' and 'minimum' (with their exclusive forms) compared exactly; the texts are the library's.
template <>
bool InstanceVisitor::visit(const constraints::MaximumConstraint& constraint) {
  const auto value = exact_target(m_target);
  if (!value) return true;  // not a number
  const double maximum = constraint.getMaximum();
  const auto bound = gax_validator::detail::exact_of_double(maximum);
  if (!bound) return true;
  const auto c = gax_validator::detail::compare(*value, *bound);
  const bool exclusive = constraint.getExclusiveMaximum();
  if (c && (exclusive ? *c < 0 : *c <= 0)) return true;
  if (m_results) {
    m_results->pushError(
        m_context,
        (exclusive ? "Expected number less than " : "Expected number less than or equal to ") + bound_text(maximum));
  }
  return false;
}

template <>
bool InstanceVisitor::visit(const constraints::MinimumConstraint& constraint) {
  const auto value = exact_target(m_target);
  if (!value) return true;
  const double minimum = constraint.getMinimum();
  const auto bound = gax_validator::detail::exact_of_double(minimum);
  if (!bound) return true;
  const auto c = gax_validator::detail::compare(*value, *bound);
  const bool exclusive = constraint.getExclusiveMinimum();
  if (c && (exclusive ? *c > 0 : *c >= 0)) return true;
  if (m_results) {
    m_results->pushError(m_context,
                         (exclusive ? "Expected number greater than " : "Expected number greater than or equal to ") +
                             bound_text(minimum));
  }
  return false;
}

template <>
bool InstanceVisitor::visit(const constraints::MultipleOfDoubleConstraint& constraint) {
  const auto value = exact_target(m_target);
  if (!value) return true;
  const double divisor = constraint.getDivisor();
  const auto div = gax_validator::detail::exact_of_double(divisor);
  if (!div || gax_validator::detail::multiple_of(*value, *div)) return true;
  if (m_results) m_results->pushError(m_context, "Value should be a multiple of " + bound_text(divisor));
  return false;
}

template <>
bool InstanceVisitor::visit(const constraints::MultipleOfIntConstraint& constraint) {
  const auto value = exact_target(m_target);
  if (!value) return true;
  const std::int64_t divisor = constraint.getDivisor();
  if (gax_validator::detail::multiple_of(*value, gax_validator::detail::Exact{true, divisor, 0.0})) return true;
  if (m_results) m_results->pushError(m_context, "Value should be a multiple of " + std::to_string(divisor));
  return false;
}

template <>
bool InstanceVisitor::visit(const constraints::PropertiesConstraint& constraint) {
  if ((m_strictTypes && !m_target.isObject()) || !m_target.maybeObject()) return true;

  bool validated = true;
  std::set<std::string> matched;
  const adapters::BoostJsonAdapter::Object object = m_target.asObject();
  constraint.applyToProperties(ValidatePropertySubschemas(object, m_context, true, m_results != nullptr, true,
                                                          m_strictTypes, m_results, &matched, &validated,
                                                          m_regexesCache));
  if (!validated && !m_results) return false;

  // Each member is validated against the schema of every pattern its name matches.
  constraint.applyToPatternProperties([&](const auto& pattern_text, const Subschema* subschema) {
    const std::string pattern(pattern_text.c_str());
    for (const adapters::BoostJsonAdapter::ObjectMember m : object) {
      bool compiled = true;
      if (!gax_validator::detail::pattern_matches(pattern, m.first, compiled)) {
        if (!compiled) {
          if (m_results) {
            m_results->pushError(m_context, "Failed to compile regex specified by 'patternProperties' constraint.");
          }
          validated = false;
          return m_results != nullptr;
        }
        continue;
      }
      matched.insert(m.first);
      std::vector<std::string> context = m_context;
      context.push_back("[" + m.first + "]");
      InstanceVisitor validator(m.second, context, m_strictTypes, m_results, m_regexesCache);
      if (validator.validateSchema(*subschema)) continue;
      if (m_results) {
        m_results->pushError(m_context, "Failed to validate against schema associated with pattern '" + pattern + "'.");
      }
      validated = false;
    }
    return true;
  });

  const Subschema* additional = constraint.getAdditionalPropertiesSubschema();
  if (!additional) {
    if (matched.size() != m_target.getObjectSize()) {
      if (m_results) {
        std::string unwanted;
        for (const adapters::BoostJsonAdapter::ObjectMember m : object) {
          if (matched.find(m.first) == matched.end()) {
            unwanted = m.first;
            break;
          }
        }
        m_results->pushError(m_context,
                             "Object contains a property that could not be validated using 'properties' or "
                             "'additionalProperties' constraints: '" +
                                 unwanted + "'.");
      }
      return false;
    }
    return validated;
  }
  for (const adapters::BoostJsonAdapter::ObjectMember m : object) {
    if (matched.find(m.first) != matched.end()) continue;
    std::vector<std::string> context = m_context;
    context.push_back("[" + m.first + "]");
    InstanceVisitor validator(m.second, context, m_strictTypes, m_results, m_regexesCache);
    if (!validator.validateSchema(*additional)) {
      if (m_results) m_results->pushError(m_context, "Failed to validate against additional properties schema");
      validated = false;
    }
  }
  return validated;
}

}  // namespace valijson

namespace gax_validator {

struct JsonSchema::Impl {
  gax_json::Value document;
  detail::ExactTable exact;  // the exact numbers behind the document's tags
  valijson::Schema schema;
};

namespace {
constexpr std::string_view kTooManyNumbers = "too many large numbers to compare exactly";
}  // namespace

std::expected<JsonSchema, std::string> JsonSchema::compile(const gax_json::Value& schema) {
  auto impl = std::make_shared<Impl>();
  auto document = detail::tagged_schema(schema, impl->exact);
  if (!document) return std::unexpected(std::string(kTooManyNumbers));
  impl->document = std::move(*document);
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::BoostJsonAdapter adapter(impl->document);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("invalid schema"));
  }
  JsonSchema out;
  out.impl_ = std::move(impl);
  return out;
}

std::vector<SchemaViolation> JsonSchema::validate(const gax_json::Value& instance) const {
  std::vector<SchemaViolation> out;
  valijson::ValidationResults results;
  detail::ExactTable exact;
  exact.base = &impl_->exact;
  auto normalised = detail::tagged(instance, exact);
  if (!normalised) {
    out.push_back(SchemaViolation{std::string("validation failed: ") + std::string(kTooManyNumbers), ""});
    return out;
  }
  // The visitor reads the tables of this validation, on this thread, for its length.
  struct Current {
    const detail::ExactTable* saved;
    explicit Current(const detail::ExactTable* t) : saved(detail::t_exact) { detail::t_exact = t; }
    ~Current() { detail::t_exact = saved; }
  } current(&exact);
  try {
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::adapters::BoostJsonAdapter target(*normalised);
    validator.validate(impl_->schema, target, &results);
  } catch (const std::exception& e) {
    out.push_back(SchemaViolation{std::string("validation failed: ") + e.what(), ""});
    return out;
  }
  valijson::ValidationResults::Error error;
  while (results.popError(error))
    out.push_back(SchemaViolation{std::move(error.description), json_pointer(error.context)});
  return out;
}

std::string json_pointer(const std::vector<std::string>& context) {
  std::string out;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view token = context[i];
    if (token.size() >= 2 && token.front() == '[' && token.back() == ']') token = token.substr(1, token.size() - 2);
    out.push_back('/');
    for (char c : token) {
      if (c == '~')
        out.append("~0");
      else if (c == '/')
        out.append("~1");
      else
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace gax_validator
