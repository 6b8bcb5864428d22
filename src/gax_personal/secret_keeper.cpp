/*
 * Keeps named secrets behind one interface, either in a locked map or in a secret store with a
 * second keeper behind it. The in-memory calls take the mutex, then check the injected failure,
 * and touch the map last. Store-backed reads walk a chain of sources, where an empty value from
 * the env file or the store counts as nothing kept. When the store and the fallback both fail, the
 * caller gets the store's error text.
 */
#include "gax_personal/secret_keeper.hpp"

#include <mutex>

#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_personal {

namespace {

// The keeper's lock, or the text of its refusal in a forked child whose parent held it.
std::expected<std::unique_lock<gax_base::ForkAwareMutex>, std::string> keeper_lock(gax_base::ForkAwareMutex& m) {
  // Constructing the unique_lock takes the mutex, so the throw happens here and becomes text. On
  // success the returned lock keeps the mutex held until the caller's local goes out of scope.
  try {
    return std::unique_lock(m);
  } catch (const gax_base::HeldAcrossFork& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

KeeperAvailability MemorySecretKeeper::availability() {
  auto lock = keeper_lock(mu_);
  if (!lock) return {false, lock.error()};
  if (failure_) return {false, failure_};
  return {true, std::nullopt};
}

std::expected<std::optional<std::string>, std::string> MemorySecretKeeper::read(std::string_view name) {
  auto lock = keeper_lock(mu_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (failure_) return std::unexpected(*failure_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemorySecretKeeper::write(std::string_view name, std::string_view value) {
  auto lock = keeper_lock(mu_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (failure_) return std::unexpected(*failure_);
  values_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

std::expected<void, std::string> MemorySecretKeeper::erase(std::string_view name) {
  auto lock = keeper_lock(mu_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (failure_) return std::unexpected(*failure_);
  // The transparent comparator lets find take the view without building a string; a missing name
  // falls through to success.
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

StoreSecretKeeper::StoreSecretKeeper(std::shared_ptr<gax_secrets::SecretLookup> lookup,
                                     std::shared_ptr<SecretKeeper> fallback)
    : lookup_(std::move(lookup)), fallback_(std::move(fallback)) {}

KeeperAvailability StoreSecretKeeper::availability() {
  gax_secrets::AvailabilityCheck check = lookup_->store().availability();
  return {check.available, check.reason};
}

std::expected<std::optional<std::string>, std::string> StoreSecretKeeper::read(std::string_view name) {
  std::string key(name);
  // The broker answers a supervised child; it reports no failure of its own.
  if (lookup_->supervised_agent_credentials_present()) {
    if (auto v = lookup_->resolve_secret_store_value(key)) return v;
    return fallback_->read(name);
  }
  if (auto v = lookup_->gax_env_file_value(key); v && !v->empty()) return v;
  auto value = lookup_->store().get(gax_secrets::SecretRef::with_default_service(key));
  if (value && !value->empty()) return std::optional<std::string>(std::move(*value));
  // An empty value and a NotFound both mean the store was reached, so a miss in the fallback too
  // is reported as nothing kept, not as a failure.
  const bool store_answered = value || value.error().kind == gax_secrets::SecretError::Kind::NotFound;
  // Asked even when the store answered, because a value written during an outage stays here until
  // a later store write or an erase drops it.
  auto kept = fallback_->read(name);
  if (kept && *kept) return kept;
  if (!store_answered) return std::unexpected(value.error().display());
  return std::optional<std::string>();
}

std::expected<void, std::string> StoreSecretKeeper::write(std::string_view name, std::string_view value) {
  auto done = lookup_->store().put(gax_secrets::SecretRef::with_default_service(std::string(name)), value);
  if (done) {
    // The store holds it now; an older copy kept while it was down must not shadow it.
    (void)fallback_->erase(name);
    return {};
  }
  // A refused store write still succeeds if the fallback takes the value.
  if (auto kept = fallback_->write(name, value); !kept) return std::unexpected(done.error().display());
  return {};
}

std::expected<void, std::string> StoreSecretKeeper::erase(std::string_view name) {
  auto done = lookup_->store().remove(gax_secrets::SecretRef::with_default_service(std::string(name)));
  // Runs before the store's result is checked, so a failed store removal still drops the
  // fallback's copy.
  auto kept = fallback_->erase(name);
  if (!done) return std::unexpected(done.error().display());
  if (!kept) return kept;
  return {};
}

}  // namespace gax_personal
