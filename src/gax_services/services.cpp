#include "gax_services/services.hpp"

#include "gax_home/home.hpp"

namespace gax_services {

std::optional<std::filesystem::path> Services::home() const { return gax_home::root(*env); }

std::filesystem::path Services::home_or_relative() const { return gax_home::root_or_relative(*env); }

}  // namespace gax_services
