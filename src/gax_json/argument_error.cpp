#include "gax_json/argument_error.hpp"

#include "gax_json/json.hpp"

namespace gax_json {

std::string invalid_json(std::string_view what, std::string_view detail) {
  std::string out;
  out.reserve(what.size() + detail.size() + 16);
  out += "invalid ";
  out += what;
  out += " JSON: ";
  out += detail;
  return out;
}

std::string invalid_json(std::string_view what, const Error& error) { return invalid_json(what, error.message()); }

}  // namespace gax_json
