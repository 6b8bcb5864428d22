#include "gax_ir/precondition.hpp"

namespace gax_ir {
inline namespace precondition {
namespace {

// A string's content, or any other value's compact JSON text.
std::string text_of(const gax_json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return gax_json::write(v);
}

double number_of(const gax_json::Value& v) {
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return v.get_double();
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<void, std::string> check_precondition(const Precondition& p, const StateView& view) {
  const std::string& key = p.key;
  const std::string& op = p.op;

  if (op == "exists") {
    if (view.key_exists(key) || view.is_unknown(key)) return {};
    return fail("key '" + key + "' does not exist");
  }
  if (op == "not_exists") {
    if (view.key_exists(key) || view.is_unknown(key)) return fail("key '" + key + "' exists");
    return {};
  }
  if (op == "contains") {
    auto actual = view.get_value(key);
    if (!actual) {
      if (view.is_unknown(key)) return {};
      return fail("key '" + key + "' has no value, cannot check contains");
    }
    if (text_of(*actual).find(text_of(p.value)) != std::string::npos) return {};
    return fail("key '" + key + "' does not contain " + gax_json::debug_string(p.value));
  }

  // Every other operator text, the unrecognised ones included, passes on an unknown key.
  if (view.is_unknown(key)) return {};
  auto actual = view.get_value(key);
  if (!actual) return fail("key '" + key + "' has no value");
  const gax_json::Value& a = *actual;

  if (op == "eq") {
    if (gax_json::equal(a, p.value)) return {};
    return fail("'" + key + "' is " + gax_json::debug_string(a) + ", need " + gax_json::debug_string(p.value));
  }
  if (op == "neq") {
    if (!gax_json::equal(a, p.value)) return {};
    return fail("'" + key + "' is " + gax_json::debug_string(a) + ", must not be");
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!a.is_number() || !p.value.is_number()) {
      return fail("cannot compare '" + key + "': " + gax_json::debug_string(a) + " " + op + " " +
                  gax_json::debug_string(p.value));
    }
    const double x = number_of(a);
    const double y = number_of(p.value);
    const bool holds = op == "gt" ? x > y : op == "gte" ? x >= y : op == "lt" ? x < y : x <= y;
    if (holds) return {};
    return fail("'" + key + "' is " + gax_json::debug_string(a) + ", need " + op + " " +
                gax_json::debug_string(p.value));
  }
  return fail("unknown operator '" + op + "'");
}

}  // namespace precondition
}  // namespace gax_ir
