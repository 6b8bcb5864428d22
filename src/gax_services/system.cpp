#include "gax_services/system.hpp"

#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_process/process.hpp"

namespace gax_services {
namespace {

class SystemSpawner final : public ProcessSpawner {
 public:
  std::expected<gax_process::Child, std::string> spawn(const gax_process::Spec& spec) override {
    return gax_process::spawn(spec);
  }
  gax_async::Task<std::expected<gax_process::Output, std::string>> run(gax_process::Spec spec,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::chrono::milliseconds grace) override {
    return gax_process::run(std::move(spec), timeout, grace);
  }
};

class SystemHttp final : public HttpClientFactory {
 public:
  std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error> make(const gax_http::Limits& limits) override {
    return gax_http::make_client(limits);
  }
};

}  // namespace

Services system_services() {
  Services s;
  s.clock = gax_base::system_clock();
  // The process environment lives as long as the process; the pointer does not own it.
  s.env = std::shared_ptr<const gax_home::Env>(std::shared_ptr<void>(), &gax_home::process_env());
  s.files = gax_base::FileEnv::real();
  s.processes = std::make_shared<SystemSpawner>();
  s.http = std::make_shared<SystemHttp>();
  return s;
}

}  // namespace gax_services
