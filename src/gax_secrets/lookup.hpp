// Secrets named like environment variables ("OPENROUTER_API_KEY", "GAX_MSGRAPH_TOKEN"), looked
// up in order: the process environment, the product home's dotenv file "env", then the secret
// store under the service "gax". A supervised agent child of the daemon (GAX_AGENT_ID and
// GAX_AGENT_TOKEN both set) reads neither the dotenv file nor the keychain: it asks the daemon's
// secret broker, and goes without the secret when the broker cannot answer.
//
// Every operation blocks its thread. A lookup made before a fork may be used in the child: the
// parent's broker (whose worker did not come along) is left as it is and the child starts its own,
// and where a thread of the parent was starting the broker at the fork the child goes without the
// secret at once, saying that the process was forked, instead of waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_home {
class Env;
}

namespace gax_secrets {

// Why the daemon's broker gave no secret.
struct BrokerError {
  enum class Kind { NotFound, Unavailable, Refused };
  Kind kind = Kind::Unavailable;
  std::string text;     // Unavailable, Refused
  std::string service;  // NotFound
  std::string key;      // NotFound
};

// The daemon's secret broker as the lookup uses it.
class SecretBroker {
 public:
  virtual ~SecretBroker() = default;
  // A plain read; may wait without a deadline.
  virtual std::expected<std::string, BrokerError> get(const std::string& service, const std::string& key) = 0;
  // An operator read; answers within a short deadline.
  virtual std::expected<std::string, BrokerError> get_for_operator(const std::string& service,
                                                                   const std::string& key) = 0;
};

// Starts a broker; the failure text when it cannot.
using BrokerFactory = std::function<std::expected<std::shared_ptr<SecretBroker>, std::string>()>;

// True when (service, key) is credential metadata the daemon alone may read: in the service "gax"
// exactly, one of the daemon's own keys, one of them followed by "#chunk...", or any key that
// begins with "TINDLOW_TOKENS_".
bool is_daemon_private_secret(std::string_view service, std::string_view key);

struct LookupSources {
  std::shared_ptr<const gax_home::Env> env;
  // The product home (the dotenv file is "env" in it); none: no dotenv file.
  std::optional<std::filesystem::path> home;
  SecretStore store;
  // Makes the supervised child's broker on its first lookup; empty: no broker can be started, so
  // a supervised child goes without secrets it does not have in its environment.
  BrokerFactory broker_factory;
  // The operator's broker, asked before the store where one is installed.
  std::shared_ptr<SecretBroker> operator_broker;
};

class SecretLookup {
 public:
  explicit SecretLookup(LookupSources sources);
  ~SecretLookup();
  SecretLookup(const SecretLookup&) = delete;
  SecretLookup& operator=(const SecretLookup&) = delete;

  // Environment (set, valid UTF-8 and not empty; returned untrimmed), then the dotenv file (not in
  // a supervised child), then resolve_secret_store_value. A key that cannot name a secret
  // (secret_name_fault: a NUL, not UTF-8) gives nothing from any of them.
  std::optional<std::string> resolve_env_or_keychain(const std::string& key);
  // The dotenv file's value of `key` (see dotenv.hpp); none without a home or file.
  std::optional<std::string> gax_env_file_value(const std::string& key) const;
  // The broker (supervised child) or the store, service "gax"; an empty value is none.
  std::optional<std::string> resolve_secret_store_value(const std::string& key);
  bool supervised_agent_credentials_present() const;

  // The operator broker when one is installed (falling back to the store when it is unavailable),
  // else the store.
  SecretResult<std::string> read_via_operator_broker_or_keychain(const SecretRef& ref) const;
  // The same for the first of `refs` that holds a value (SecretBackend::get_first): one operation
  // of the store; the broker, which reads one secret at a time, is asked for each in turn.
  SecretResult<FirstSecret> read_first_via_operator_broker_or_keychain(std::span<const SecretRef> refs) const;
  SecretResult<SecretStatus> status_via_operator_broker_or_keychain(const SecretRef& ref) const;
  // The status of each of `refs`, in their order: the store asked for them all at once when no
  // operator broker is installed, else each as status_via_operator_broker_or_keychain answers.
  std::vector<SecretResult<SecretStatus>> statuses_via_operator_broker_or_keychain(
      std::span<const SecretRef> refs) const;

  const SecretStore& store() const { return sources_.store; }
  const std::optional<std::filesystem::path>& home() const { return sources_.home; }

 private:
  std::optional<std::string> env_value(const std::string& name) const;
  // This process's broker, started on first use; null with `start_error` set when it cannot be.
  // Throws gax_base::HeldAcrossFork as the lock does.
  std::shared_ptr<SecretBroker> process_broker(std::string& start_error);

  LookupSources sources_;
  gax_base::ForkAwareSharedMutex broker_mu_;
  std::shared_ptr<SecretBroker> broker_;
  std::uint64_t broker_generation_ = 0;  // the fork generation `broker_` was started in
};

}  // namespace gax_secrets
