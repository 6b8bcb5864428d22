// A secret store in memory in place of the OS keychain, for the tests of components that keep or
// probe secrets: one instance shared by several lookups plays one keychain shared by processes.
// Header-only and included by tests alone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gax_secrets/secret_store.hpp"

namespace gax_secrets::testing {

class MemoryBackend final : public SecretBackend {
 public:
  SecretResult<std::string> get(const SecretRef& ref) override {
    std::lock_guard lock(mu_);
    ++lookups_;
    if (failure_) return std::unexpected(*failure_);
    auto it = values_.find({ref.service, ref.key});
    if (it == values_.end()) return std::unexpected(SecretError::not_found(ref.service, ref.key));
    ++reads_;
    return it->second;
  }
  // One look-up for the whole list, as a keychain that answers it in one round trip.
  SecretResult<FirstSecret> get_first(std::span<const SecretRef> refs) override {
    std::lock_guard lock(mu_);
    ++lookups_;
    if (failure_) return std::unexpected(*failure_);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto it = values_.find({refs[i].service, refs[i].key});
      if (it == values_.end()) continue;
      ++reads_;
      return FirstSecret{i, it->second};
    }
    if (refs.empty()) return std::unexpected(SecretError::not_found({}, {}));
    return std::unexpected(SecretError::not_found(refs.back().service, refs.back().key));
  }
  SecretResult<> put(const SecretRef& ref, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    values_[{ref.service, ref.key}] = std::string(value);
    return {};
  }
  SecretResult<> publish(const SecretRef& ref, std::string_view value) override { return put(ref, value); }
  SecretResult<> remove(const SecretRef& ref) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    values_.erase({ref.service, ref.key});
    return {};
  }
  SecretResult<SecretStatus> status(const SecretRef& ref) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    return SecretStatus{ref.service, ref.key, values_.contains({ref.service, ref.key})};
  }
  AvailabilityCheck availability() override {
    std::lock_guard lock(mu_);
    if (failure_) return {false, failure_->display()};
    return {true, std::nullopt};
  }

  // The value kept under (service, key), none when there is none.
  std::optional<std::string> value(const std::string& service, const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find({service, key});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& service, const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[{service, key}] = std::move(value);
  }
  // Makes every later operation fail with `error` (none: work again).
  void fail_with(std::optional<SecretError> error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }
  // How many values were handed out (a status check hands out none).
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // How many reads were asked of the store, found or not: what the calls cost the keychain.
  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::optional<SecretError> failure_;
  int reads_ = 0;
  int lookups_ = 0;
};

}  // namespace gax_secrets::testing
