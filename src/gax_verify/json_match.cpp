#include "gax_verify/internal/json_match.hpp"

namespace gax_verify {

double number_as_f64(const gax_json::Value& v) {
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return v.get_double();
}

bool json_values_match(const gax_json::Value& expected, const gax_json::Value& current) {
  if (expected.is_number() && current.is_number()) return number_as_f64(expected) == number_as_f64(current);
  return gax_json::equal(expected, current);
}

}  // namespace gax_verify
