#include "gax_policy/permission/internal/partition.hpp"

namespace gax_policy::permission {

std::string escape_fingerprint_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == ':' || c == ',') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace gax_policy::permission
