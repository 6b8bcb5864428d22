// The process-facing services, as one value: the clock, environment-variable lookup, the product
// home's paths, the file environment, process spawning, the HTTP client factory, and the slots
// the credential service and the model port fill. It is built once, by the Python module's
// composition root (gax_runtime/services_root.hpp), from the real implementations
// (gax_services/system.hpp); tests build it from fakes (gax_services/testing.hpp). Components
// take the value, or the part they use, as a parameter and never reach the real clock, the
// process environment or the home folder themselves.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gax_async/task.hpp"

namespace gax_base {
class Clock;
class FileEnv;
}  // namespace gax_base
namespace gax_home {
class Env;
}  // namespace gax_home
namespace gax_process {
class Child;
struct Spec;
struct Output;
}  // namespace gax_process
namespace gax_http {
class Client;
struct Limits;
struct Error;
}  // namespace gax_http
// Filled by the subsystems that define them; this value only carries them.
namespace gax_inference_types {
class InferenceHandle;
}  // namespace gax_inference_types
namespace gax_auth {
class CredentialService;
}  // namespace gax_auth

namespace gax_services {

// Starting child processes (gax_process::spawn and gax_process::run behind a seam).
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual std::expected<gax_process::Child, std::string> spawn(const gax_process::Spec& spec) = 0;
  virtual gax_async::Task<std::expected<gax_process::Output, std::string>> run(gax_process::Spec spec,
                                                                               std::chrono::milliseconds timeout,
                                                                               std::chrono::milliseconds grace) = 0;
};

// Making HTTP clients (gax_http::make_client behind a seam).
class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  virtual std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error> make(const gax_http::Limits& limits) = 0;
};

struct Services {
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_base::FileEnv> files;
  std::shared_ptr<ProcessSpawner> processes;
  std::shared_ptr<HttpClientFactory> http;
  // The process's credential service (gax_auth/credential_service.hpp): filled by the
  // composition root over the OS keychain; empty in a value a test builds until it fills it.
  // The model port stays empty until one is attached.
  std::shared_ptr<gax_auth::CredentialService> credentials;
  std::shared_ptr<gax_inference_types::InferenceHandle> model_port;

  // The product home from `env` (GAX_HOME, else HOME/.gax, else USERPROFILE/.gax, links
  // resolved), or none when nothing usable is set.
  std::optional<std::filesystem::path> home() const;
  // home(), or the relative path ".gax".
  std::filesystem::path home_or_relative() const;
};

}  // namespace gax_services
