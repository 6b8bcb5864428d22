#include "gax_peers/types.hpp"

namespace gax_peers {
inline namespace types {

bool is_valid_peer_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  if (name.front() == '-' || name.front() == '.') return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace types
}  // namespace gax_peers
