#include "gax_runtime/services_root.hpp"

#include "gax_services/system.hpp"

namespace gax_runtime {

const gax_services::Services& services() {
  // Never destroyed: daemon threads may still use it while the interpreter shuts down.
  static const auto* value = new gax_services::Services(gax_services::system_services());
  return *value;
}

}  // namespace gax_runtime
