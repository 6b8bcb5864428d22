#include "gax_local/gguf_list.hpp"

#include <sys/stat.h>
#include "gax_base/log_format.hpp"

#include <system_error>

#include "gax_async/runtime.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/tls_client.hpp"
#include "gax_local/fetch.hpp"
#include "gax_local/readiness.hpp"
#include "gax_local/safeguards.hpp"
#include "gax_services/services.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_local {

namespace fs = std::filesystem;
namespace err = gax_inference_types::error;

struct ModelRegistry::Parts {
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_base::FileEnv> files;
  std::shared_ptr<gax_base::Clock> clock;
  HubLimits limits;
};

ModelRegistry::ModelRegistry(fs::path models_dir, std::vector<ModelSpec> entries,
                             const gax_services::Services& services, HubLimits limits)
    : models_dir_(std::move(models_dir)),
      entries_(std::move(entries)),
      parts_(std::make_unique<Parts>(
          Parts{services.env, services.files ? services.files : gax_base::FileEnv::real(), services.clock, limits})) {}

ModelRegistry::~ModelRegistry() = default;

const ModelSpec* ModelRegistry::find_spec(std::string_view name) const {
  for (const auto& e : entries_)
    if (gax_base::ascii_iequals(e.name, name)) return &e;
  return nullptr;
}

std::vector<ModelInfo> ModelRegistry::list_models() const {
  std::vector<ModelInfo> out;
  for (const auto& e : entries_) {
    struct stat st {};
    const bool downloaded = ::stat((models_dir_ / e.name / "model.gguf").c_str(), &st) == 0;
    out.push_back({e.name, e.hf_repo, e.hf_filename, e.tokenizer_repo, e.ram_mb, downloaded});
  }
  return out;
}

gax_async::Task<std::expected<void, InferenceError>> ModelRegistry::download_file(std::string repo, std::string file,
                                                                                  fs::path dest) {
  auto http = gax_inference::tls_client::model_download_client(*parts_->env);
  if (!http) co_return std::unexpected(InferenceError(err::DownloadFailed{http.error().message()}));
  auto client = std::make_shared<HubClient>(hf_cache::api(*parts_->env), std::move(*http), parts_->limits,
                                            std::function<bool()>{}, parts_->files, parts_->clock);
  auto got = co_await client->get(repo, file);
  if (!got) co_return std::unexpected(InferenceError(err::DownloadFailed{file + ": " + got.error().message()}));
  fs::path cached = *got;
  if (!cache_file_usable(cached)) {
    auto again = co_await client->download(repo, file);
    if (!again) co_return std::unexpected(InferenceError(err::DownloadFailed{file + ": " + again.error().message()}));
    cached = *again;
    if (!cache_file_usable(cached))
      co_return std::unexpected(
          InferenceError(err::DownloadFailed{file + ": re-download produced an unusable file at " + cached.string()}));
  }
  co_return install_fetched_file(*parts_->files, cached, dest);
}

gax_async::Task<std::expected<fs::path, InferenceError>> ModelRegistry::ensure_model(std::string name) {
  const ModelSpec* spec = find_spec(name);
  if (!spec) co_return std::unexpected(InferenceError(err::ModelNotFound{name}));
  const ModelSpec entry = *spec;
  const auto dir = models_dir_ / entry.name;
  if (cache_file_usable(dir / "model.gguf") && cache_file_usable(dir / "tokenizer.json")) co_return dir;
  auto guard = co_await acquire_model_lock(entry.name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return std::unexpected(InferenceError(err::Io{ec.message()}));
  auto log = gax_base::logger(gax_base::log_target::inference);
  if (!cache_file_usable(dir / "model.gguf")) {
    log->info("downloading model weights model={} repo={}", entry.name, entry.hf_repo);
    auto done = co_await download_file(entry.hf_repo, entry.hf_filename, dir / "model.gguf");
    if (!done) co_return std::unexpected(done.error());
  }
  if (!cache_file_usable(dir / "tokenizer.json")) {
    log->info("downloading tokenizer model={} repo={}", entry.name, entry.tokenizer_repo);
    auto done = co_await download_file(entry.tokenizer_repo, "tokenizer.json", dir / "tokenizer.json");
    if (!done) co_return std::unexpected(done.error());
  }
  co_return dir;
}

}  // namespace gax_local

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
