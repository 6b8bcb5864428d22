#include "gax_base/os_error.hpp"

#include <string_view>
#include <system_error>

namespace gax_base {

OsError OsError::from_errno(int err) { return OsError{OsErrorKind::os, err, std::system_category().message(err)}; }

std::string OsError::message() const {
  if (kind == OsErrorKind::os) return text + " (os error " + std::to_string(os_errno) + ")";
  return text;
}

OsError OsError::with_prefix(std::string_view prefix) const {
  OsError out = *this;
  out.text.insert(0, prefix);
  return out;
}

}  // namespace gax_base
