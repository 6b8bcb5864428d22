// Where personal-data integrations keep secrets: configured tokens they look
// up by name and the sign-in tokens they keep for their lifetime. The secret
// store implements it (StoreSecretKeeper); tests use the in-memory keeper.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_base/fork.hpp"

namespace gax_secrets {
class SecretLookup;
}

namespace gax_personal {

// Whether the store answers, and why not.
struct KeeperAvailability {
  bool available = false;
  std::optional<std::string> reason;
};

class SecretKeeper {
 public:
  virtual ~SecretKeeper() = default;
  // The store's availability probe.
  virtual KeeperAvailability availability() = 0;
  // The value kept under `name` (the product home's env file, then the secret store), none when
  // nothing is kept; the text says why the store could not be read.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view name) = 0;
  // Keeps `value` under `name`, replacing what was there.
  virtual std::expected<void, std::string> write(std::string_view name, std::string_view value) = 0;
  // Forgets `name`; forgetting what is not kept succeeds.
  virtual std::expected<void, std::string> erase(std::string_view name) = 0;
};

// A keeper in memory, for tests and for a process without a secret store. Thread-safe. The
// process's keeper lives for the process: in a forked child whose parent had a thread inside its
// lock at the fork, read, write and erase fail at once (availability says why) with a text saying
// the process was forked, and snapshot and fail_with throw gax_base::HeldAcrossFork.
class MemorySecretKeeper final : public SecretKeeper {
 public:
  KeeperAvailability availability() override;
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  std::expected<void, std::string> write(std::string_view name, std::string_view value) override;
  std::expected<void, std::string> erase(std::string_view name) override;
  // What is kept now (tests look at the kept sign-in).
  std::map<std::string, std::string, std::less<>> snapshot() const;
  // Makes every later call fail with `why` (none: work again).
  void fail_with(std::optional<std::string> why);

 private:
  friend struct MemorySecretKeeperTestAccess;
  mutable gax_base::ForkAwareMutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  std::optional<std::string> failure_;
};

// The keeper of the module: the secret store under the service "gax", so sign-ins outlive the
// process. Reads look at the product home's env file first, as every named-secret lookup does; in a
// supervised agent child they ask the daemon's broker instead. While the store cannot be used, what
// is written is kept by `fallback` (the process's memory) so a sign-in still lasts the process,
// and reads find it there. Each call blocks for the store.
class StoreSecretKeeper final : public SecretKeeper {
 public:
  StoreSecretKeeper(std::shared_ptr<gax_secrets::SecretLookup> lookup, std::shared_ptr<SecretKeeper> fallback);
  // The store's own availability, whatever the fallback holds.
  KeeperAvailability availability() override;
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  std::expected<void, std::string> write(std::string_view name, std::string_view value) override;
  std::expected<void, std::string> erase(std::string_view name) override;

 private:
  std::shared_ptr<gax_secrets::SecretLookup> lookup_;
  std::shared_ptr<SecretKeeper> fallback_;
};

}  // namespace gax_personal
