// The public CA bundle compiled into the module: Debian's ca-certificates bundle as it was when the
// module was configured (CMakeLists.txt generates the include). A client that may not use the OS
// store trusts these roots only.
#include <string_view>

#include "gax_http/client.hpp"

namespace gax_http {

std::string_view builtin_ca_bundle() {
  static constexpr std::string_view kBundle =
#include "builtin_ca_bundle.inc"
      ;
  return kBundle;
}

}  // namespace gax_http
