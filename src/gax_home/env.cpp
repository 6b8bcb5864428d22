#include "gax_home/env.hpp"

#include <cstdlib>

namespace gax_home {
namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Env& process_env() {
  static const ProcessEnv env;
  return env;
}

std::optional<std::string> MapEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace gax_home
