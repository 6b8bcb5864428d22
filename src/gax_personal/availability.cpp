#include "gax_personal/availability.hpp"

namespace gax_personal {

boost::json::object Availability::envelope() const {
  boost::json::object o;
  o["available"] = available;
  o["backend"] = backend;
  if (reason)
    o["reason"] = *reason;
  else
    o["reason"] = nullptr;
  return o;
}

std::string IntegrationError::display() const {
  switch (kind) {
    case Kind::unavailable: return "backend not available: " + text;
    case Kind::backend: return "integration backend error: " + text;
    case Kind::not_implemented: return "not yet implemented: " + text;
  }
  return text;
}

std::string_view IntegrationError::code() const {
  switch (kind) {
    case Kind::unavailable: return "unavailable";
    case Kind::backend: return "backend";
    case Kind::not_implemented: return "not_implemented";
  }
  return "backend";
}

}  // namespace gax_personal
