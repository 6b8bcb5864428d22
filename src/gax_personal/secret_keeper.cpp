#include "gax_personal/secret_keeper.hpp"

namespace gax_personal {

KeeperAvailability MemorySecretKeeper::availability() {
  std::lock_guard lock(mu_);
  if (failure_) return {false, failure_};
  return {true, std::nullopt};
}

std::expected<std::optional<std::string>, std::string> MemorySecretKeeper::read(std::string_view name) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemorySecretKeeper::write(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  values_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

std::expected<void, std::string> MemorySecretKeeper::erase(std::string_view name) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  return {};
}

std::map<std::string, std::string, std::less<>> MemorySecretKeeper::snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

void MemorySecretKeeper::fail_with(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  failure_ = std::move(why);
}

}  // namespace gax_personal
