// HTTP clients that outlive a broken certificate store. The remote back-end and the model
// downloader trust TLS servers through the operating system's certificate store; when that store
// cannot be loaded the normal build of a client fails. The ladder here builds the client anyway,
// giving up trust step by step (the built-in public CA bundle alone, then no root at all), records
// what was given up in a `Degradation`, and warns once per client site. The degradation's text
// follows the connection failures of that client, so a user sees why a privately signed endpoint
// is refused.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_inference/internal/errors.hpp"

namespace gax_http {
class Client;
struct Error;
struct Limits;
struct Trust;
}  // namespace gax_http
namespace gax_home {
class Env;
}

namespace gax_inference::tls_client {

// One place that builds clients through the ladder. Its warning is given once per process; tests
// make sites of their own to start from a fresh flag.
struct ClientSite {
  std::string_view name;
  std::string_view remedy;
  std::atomic<bool> reported{false};
};

// The remote back-end's bound client: built once per engine and kept.
extern ClientSite REMOTE_BACKEND;
// The client of every model download: built anew each time.
extern ClientSite MODEL_DOWNLOAD;

struct Degradation {
  std::string detail;             // why the normal build failed
  std::string_view remedy;        // the site's remedy text
  bool all_roots_failed = false;  // false: the built-in bundle only; true: no root at all

  std::string text() const;
};

struct BuiltClient {
  std::shared_ptr<gax_http::Client> client;
  std::optional<Degradation> degradation;
};

// Builds a client of the site's settings on the trust it is handed (the ladder chooses it).
using Configure =
    std::function<std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error>(const gax_http::Trust& trust)>;

// The ladder: the OS store (located through `env`: SSL_CERT_FILE, SSL_CERT_DIR), else the built-in
// bundle alone (degraded, reported), else no root at all (reported first). A failure even then is
// not a certificate problem and ends the build with an error.
std::expected<BuiltClient, InferenceError> build_client_with_degradation(ClientSite& site, const gax_home::Env& env,
                                                                         const Configure& configure);

// The site's one warning (target "gax_inference::tls_client", field `site`): the flag is set
// before anything else, so a site warns at most once even while warnings are off.
void report(ClientSite& site, const Degradation& degradation);

// A new client for one model download, with no time limit of its own, through the ladder of
// MODEL_DOWNLOAD (`site` for tests). A degradation is reported, not returned.
std::expected<std::shared_ptr<gax_http::Client>, InferenceError> model_download_client(
    const gax_home::Env& env, ClientSite& site = MODEL_DOWNLOAD);

// The remote back-end's client settings: 300 s per request unless a request sets its own, 10 s to
// connect, and, when asked, no redirect at all.
gax_http::Limits remote_backend_limits(bool no_redirects);

// A client built once, on first use, through the ladder, then shared by whoever holds the cell;
// concurrent first users wait for the one build. A failed build is kept too.
class SharedClient {
 public:
  explicit SharedClient(std::function<std::expected<BuiltClient, InferenceError>()> build);
  ~SharedClient();
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  // Blocks for the build on first use: call it where blocking is allowed (the blocking pool).
  const std::expected<BuiltClient, InferenceError>& get();
  // The result once built; none before.
  const std::expected<BuiltClient, InferenceError>* ready() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The remote back-end's bound client cell: REMOTE_BACKEND's ladder with redirects switched off.
std::shared_ptr<SharedClient> remote_backend_client(std::shared_ptr<const gax_home::Env> env,
                                                    ClientSite& site = REMOTE_BACKEND);

}  // namespace gax_inference::tls_client
