#include "gax_inference/engine/tls_client.hpp"

#include "gax_base/log_format.hpp"

#include <chrono>
#include <mutex>

#include "gax_base/log.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"

namespace gax_inference::tls_client {
namespace {

constexpr gax_base::LogTarget kTlsLogTarget{"gax_inference::tls_client"};

}  // namespace

ClientSite REMOTE_BACKEND{
    "remote inference backend",
    "Inference does not re-read the store while the daemon is running: repair the certificate store and restart "
    "the daemon to recover.",
};

ClientSite MODEL_DOWNLOAD{
    "model download",
    "This client is rebuilt on every download, so repairing the certificate store restores it with no restart.",
};

std::string Degradation::text() const {
  if (!all_roots_failed)
    return "the OS certificate store failed to load (" + detail +
           "), so this HTTP client now trusts only the built-in public CA bundle \u2014 calls to endpoints signed by "
           "a private or corporate CA will fail. " +
           std::string(remedy);
  return "the OS certificate store failed to load (" + detail +
         ") and the built-in public CA bundle could not be used either, so every TLS request from this HTTP client "
         "will fail. " +
         std::string(remedy);
}

void report(ClientSite& site, const Degradation& degradation) {
  if (site.reported.exchange(true)) return;
  gax_base::logger(kTlsLogTarget)->warn("{} site=\"{}\"", degradation.text(), site.name);
}

std::expected<BuiltClient, InferenceError> build_client_with_degradation(ClientSite& site, const gax_home::Env& env,
                                                                         const Configure& configure) {
  auto normal = configure(gax_http::system_trust(env));
  if (normal) return BuiltClient{std::move(*normal), std::nullopt};
  Degradation degradation{normal.error().message, site.remedy, false};
  if (auto bundled = configure(gax_http::Trust{gax_http::TrustRoots::builtin_only})) {
    report(site, degradation);
    return BuiltClient{std::move(*bundled), std::move(degradation)};
  }
  degradation.all_roots_failed = true;
  report(site, degradation);
  auto bare = configure(gax_http::Trust{gax_http::TrustRoots::none});
  if (!bare)
    return std::unexpected(InferenceError(error::InferenceFailed{
        "no HTTP client could be built even with every built-in TLS root disabled (not a certificate failure): " +
        bare.error().message}));
  return BuiltClient{std::move(*bare), std::move(degradation)};
}

std::expected<std::shared_ptr<gax_http::Client>, InferenceError> model_download_client(const gax_home::Env& env,
                                                                                       ClientSite& site) {
  // A download has no time limit of its own: the hub client's connect and idle watchdogs end a
  // stalled transfer.
  gax_http::Limits limits;
  limits.timeout = std::chrono::hours(24 * 365);
  const Configure configure = [limits](const gax_http::Trust& trust) { return gax_http::make_client(limits, trust); };
  auto built = build_client_with_degradation(site, env, configure);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(built->client);
}

gax_http::Limits remote_backend_limits(bool no_redirects) {
  gax_http::Limits limits;
  limits.timeout = std::chrono::seconds(300);
  limits.connect_timeout = std::chrono::seconds(10);
  if (no_redirects) limits.max_redirects = 0;
  return limits;
}

struct SharedClient::State {
  std::function<std::expected<BuiltClient, InferenceError>()> build;
  std::once_flag once;
  std::optional<std::expected<BuiltClient, InferenceError>> result;
  std::atomic<bool> done{false};
};

SharedClient::SharedClient(std::function<std::expected<BuiltClient, InferenceError>()> build)
    : state_(std::make_unique<State>()) {
  state_->build = std::move(build);
}

SharedClient::~SharedClient() = default;

const std::expected<BuiltClient, InferenceError>& SharedClient::get() {
  std::call_once(state_->once, [this] {
    state_->result.emplace(state_->build());
    state_->done.store(true, std::memory_order_release);
  });
  return *state_->result;
}

const std::expected<BuiltClient, InferenceError>* SharedClient::ready() const {
  return state_->done.load(std::memory_order_acquire) ? &*state_->result : nullptr;
}

std::shared_ptr<SharedClient> remote_backend_client(std::shared_ptr<const gax_home::Env> env, ClientSite& site) {
  auto build = [env = std::move(env), &site]() {
    const Configure configure = [](const gax_http::Trust& trust) {
      return gax_http::make_client(remote_backend_limits(true), trust);
    };
    return build_client_with_degradation(site, *env, configure);
  };
  return std::make_shared<SharedClient>(std::move(build));
}

}  // namespace gax_inference::tls_client
