#include "gax_runtime/services_root.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gax_async/coro.hpp"
#include "gax_auth/credential_service.hpp"
#include "gax_base/fork.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/secret_broker.hpp"
#include "gax_secrets/secret_store.hpp"
#include "gax_services/system.hpp"

namespace gax_runtime {
namespace {

namespace dc = gax_daemon_client;
using gax_secrets::BrokerError;

// The daemon's secret broker ("secret.get" over the daemon connection, on the broker's own
// thread) as the secret lookup asks it.
class DaemonSecretBroker final : public gax_secrets::SecretBroker {
 public:
  explicit DaemonSecretBroker(dc::BlockingDaemonSecretReader reader) : reader_(std::move(reader)) {}

  std::expected<std::string, BrokerError> get(const std::string& service, const std::string& key) override {
    return lookup_form(reader_.get(service, key));
  }
  std::expected<std::string, BrokerError> get_for_operator(const std::string& service,
                                                           const std::string& key) override {
    return lookup_form(reader_.get_for_operator(service, key));
  }

 private:
  static std::expected<std::string, BrokerError> lookup_form(dc::SecretRead read) {
    if (read) return std::move(*read);
    dc::SecretBrokerReadError& e = read.error();
    switch (e.kind) {
      case dc::SecretBrokerReadError::Kind::not_found:
        return std::unexpected(BrokerError{BrokerError::Kind::NotFound, {}, std::move(e.service), std::move(e.key)});
      case dc::SecretBrokerReadError::Kind::unavailable:
        return std::unexpected(BrokerError{BrokerError::Kind::Unavailable, std::move(e.message), {}, {}});
      case dc::SecretBrokerReadError::Kind::refused: break;
    }
    return std::unexpected(BrokerError{BrokerError::Kind::Refused, std::move(e.message), {}, {}});
  }

  dc::BlockingDaemonSecretReader reader_;
};

// The process's one broker slot, taken before a fork, so that a child process never starts with
// it held by a thread it does not have.
gax_base::ForkSafeMutex& broker_mutex() {
  static auto* const mu = new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  return *mu;
}

// The broker of this process, started on first use over a daemon client of the services'
// environment. A start that failed is tried again by the next lookup; a forked child starts its
// own, since the parent's worker thread is not in it (the parent's reader is left untouched).
std::expected<std::shared_ptr<gax_secrets::SecretBroker>, std::string> process_secret_broker(
    std::shared_ptr<const gax_home::Env> env) {
  static std::shared_ptr<gax_secrets::SecretBroker>* one = nullptr;
  static unsigned generation = 0;
  std::lock_guard lock(broker_mutex());
  if (one && generation == gax_async::process_generation()) return *one;
  auto reader = dc::BlockingDaemonSecretReader::create(dc::DaemonClient::create(std::move(env)));
  if (!reader) return std::unexpected(std::move(reader.error()));
  one = new std::shared_ptr<gax_secrets::SecretBroker>(std::make_shared<DaemonSecretBroker>(std::move(*reader)));
  generation = gax_async::process_generation();
  return *one;
}

gax_secrets::LookupSources lookup_sources(const gax_services::Services& s) {
  gax_secrets::LookupSources sources;
  sources.env = s.env;
  sources.home = s.home();
  sources.store = gax_secrets::SecretStore();
  sources.broker_factory = [env = s.env] { return process_secret_broker(env); };
  // No part of the system is an operator reader: its slot stays empty and the store is read.
  return sources;
}

}  // namespace

const gax_services::Services& services() {
  // Never destroyed: daemon threads may still use it while the interpreter shuts down.
  static const auto* value = [] {
    auto* s = new gax_services::Services(gax_services::system_services());
    // The process's one credential service, over the OS keychain (and the daemon's broker in a
    // supervised agent child): every maker bearer read of the process shares its single-flight
    // coordinator. Building it touches no secret or file.
    s->credentials =
        gax_auth::CredentialService::create(*s, std::make_shared<gax_secrets::SecretLookup>(lookup_sources(*s)));
    return s;
  }();
  return *value;
}

gax_secrets::LookupSources secret_lookup_sources() { return lookup_sources(services()); }

}  // namespace gax_runtime
