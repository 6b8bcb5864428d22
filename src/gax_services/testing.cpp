#include "gax_services/testing.hpp"

#include "gax_base/file_env.hpp"
#include "gax_home/env.hpp"
#include "gax_services/system.hpp"

namespace gax_services {

Services test_services(TestParts parts) {
  Services s = system_services();
  s.clock = std::move(parts.clock);
  if (parts.files) s.files = std::move(parts.files);
  if (!parts.home.empty() && !parts.env.contains("GAX_HOME")) parts.env["GAX_HOME"] = parts.home.string();
  s.env = std::make_shared<const gax_home::MapEnv>(std::move(parts.env));
  return s;
}

}  // namespace gax_services
