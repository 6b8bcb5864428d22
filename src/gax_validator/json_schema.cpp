#include "gax_validator/internal/json_schema.hpp"

// Without this the schema parser prints and aborts the process on a malformed schema. <stdexcept>
// must come first: the header includes it inside its own namespace otherwise.
#define VALIJSON_USE_EXCEPTIONS 1
#include <re2/re2.h>

#include <boost/json.hpp>
#include <cmath>
#include <exception>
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
    if (std::isfinite(d) && std::trunc(d) == d && (d >= kTwo63 || d <= -kTwo63)) {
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
namespace {

// The schema library reads integers only from signed 64-bit values, while our reader keeps
// non-negative integers unsigned; without this every positive integer would fail "integer". Larger
// ones become doubles, which the type check above still counts as integers.
gax_json::Value signed_integers(const gax_json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64: {
      const std::uint64_t u = v.get_uint64();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return gax_json::Value(static_cast<std::int64_t>(u));
      return gax_json::Value(static_cast<double>(u));
    }
    case boost::json::kind::array: {
      gax_json::Array out;
      out.reserve(v.get_array().size());
      for (const auto& el : v.get_array()) out.push_back(signed_integers(el));
      return out;
    }
    case boost::json::kind::object: {
      gax_json::Object out;
      out.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) out.emplace(m.key(), signed_integers(m.value()));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

struct JsonSchema::Impl {
  gax_json::Value document;
  valijson::Schema schema;
};

std::expected<JsonSchema, std::string> JsonSchema::compile(const gax_json::Value& schema) {
  auto impl = std::make_shared<Impl>();
  impl->document = signed_integers(schema);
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
  try {
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    const gax_json::Value normalised = signed_integers(instance);
    valijson::adapters::BoostJsonAdapter target(normalised);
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
