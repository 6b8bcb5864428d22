// Reading environment variables through a seam, so code that depends on them can be tested
// without changing the process environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gax_home {

class Env {
 public:
  virtual ~Env() = default;
  // The raw value of the variable, or none when it is unset. An empty value is a value.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // Every variable with its value, for code that passes a filtered copy of the environment on
  // (a child's allow-list that admits a whole family of names).
  virtual std::vector<std::pair<std::string, std::string>> entries() const = 0;
};

// The process environment (getenv at every call).
const Env& process_env();

// A fixed set of variables, for tests.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  std::optional<std::string> get(const std::string& name) const override;
  std::vector<std::pair<std::string, std::string>> entries() const override { return {vars_.begin(), vars_.end()}; }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace gax_home
