#include "gax_local/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "gax_async/runtime.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/tls_client.hpp"
#include "gax_json/value.hpp"
#include "gax_local/hf_cache.hpp"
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
namespace src = gax_inference::source;

namespace {

constexpr std::string_view kFluxBaseRepo = "Freepik/flux.1-lite-8B";
constexpr std::string_view kFluxTokenizer = "tokenizer_2/tokenizer.json";
constexpr std::array<std::string_view, 6> kTokenizerAssets = {"tokenizer.json",  "vocab.json",      "merges.txt",
                                                              "tokenizer.model", "tokenizer.vocab", "vocab.txt"};

std::shared_ptr<spdlog::logger> fetch_log() { return gax_base::logger(gax_base::log_target::inference); }

InferenceError download_failed(std::string text) { return err::DownloadFailed{std::move(text)}; }

std::expected<void, InferenceError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(InferenceError(err::Io{ec.message()}));
  return {};
}

// Names a listing or an index may give that stay inside the model directory.
bool stays_inside(std::string_view name) { return safe_repo_path(name); }

const std::string* mlx_repo_of(const ModelSchema& row, std::optional<std::string>* weight_file) {
  if (const auto* m = std::get_if<src::Mlx>(&row.source)) {
    if (weight_file) *weight_file = m->hf_weight_file;
    return &m->hf_repo;
  }
  if (const auto* v = std::get_if<src::ManagedVllmMlx>(&row.source)) {
    if (weight_file) *weight_file = v->hf_weight_file;
    return &v->hf_repo;
  }
  return nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::expected<void, InferenceError> install_fetched_file(gax_base::FileEnv& files, const fs::path& cached,
                                                         const fs::path& dest) {
  if (cache_file_usable(dest)) return {};
  std::error_code ec;
  const auto st = fs::symlink_status(dest, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(download_failed("inspect destination " + dest.string() + ": " + ec.message()));
  if (!ec && st.type() != fs::file_type::not_found) {
    fs::remove(dest, ec);
    if (ec)
      return std::unexpected(download_failed("remove unusable destination " + dest.string() + ": " + ec.message()));
  }
  fs::create_symlink(cached, dest, ec);
  if (!ec) return {};
  // No link here (another file system, or none allowed): a durable copy of the cached file.
  if (auto c = files.replace_with_copy(dest, cached); !c)
    return std::unexpected(download_failed("publish downloaded file at " + dest.string() + ": " + c.error().message()));
  return {};
}

void emit_file(const ProgressSink& progress, std::string label, std::uint32_t index, std::uint64_t size_mb) {
  progress.emit(download_event::FileStarted{index, 0, size_mb, std::move(label)});
}

struct ModelFetcher::Parts {
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_services::ProcessSpawner> processes;
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<gax_base::FileEnv> files;
  FetchSettings settings;
};

ModelFetcher::ModelFetcher(const gax_services::Services& services, FetchSettings settings)
    : parts_(std::make_unique<Parts>(Parts{services.env, services.processes, services.clock,
                                           services.files ? services.files : gax_base::FileEnv::real(),
                                           std::move(settings)})) {}

ModelFetcher::~ModelFetcher() = default;

fs::path ModelFetcher::hub_dir() const { return hf_cache::hub_dir(*parts_->env); }

std::expected<std::shared_ptr<HubClient>, LocalError> ModelFetcher::hub_client() {
  // Built anew for every download: a repaired certificate store is used at once.
  auto http = gax_inference::tls_client::model_download_client(*parts_->env);
  if (!http) return std::unexpected(LocalError::transfer(http.error().message()));
  return std::make_shared<HubClient>(hf_cache::api(*parts_->env), std::move(*http), parts_->settings.limits,
                                     parts_->settings.stop, parts_->files, parts_->clock);
}

gax_async::Task<std::expected<void, InferenceError>> ModelFetcher::download_file(std::string repo, std::string file,
                                                                                 fs::path dest, FetchNotes& notes) {
  if (cache_file_usable(dest)) co_return std::expected<void, InferenceError>{};
  auto client = hub_client();
  if (!client) co_return std::unexpected(download_failed(client.error().message()));
  const bool was_cached = (*client)->cached(repo, file).has_value();
  auto got = co_await (*client)->get(repo, file);
  if (!got) co_return std::unexpected(download_failed(file + ": " + got.error().message()));
  if (!was_cached) notes.note_fetched(repo, file, snapshot_revision(*got));
  co_return install_fetched_file(*parts_->files, *got, dest);
}

gax_async::Task<std::expected<void, InferenceError>> ModelFetcher::download_repo_snapshot(std::string repo,
                                                                                          fs::path dir,
                                                                                          ProgressSink progress,
                                                                                          FetchNotes& notes) {
  auto http = gax_inference::tls_client::model_download_client(*parts_->env);
  if (!http) co_return std::unexpected(download_failed("list " + repo + ": " + http.error().message()));
  std::string host = parts_->settings.listing_host;
  host.resize(gax_base::trim_trailing_slashes(host).size());
  gax_http::Request req;
  req.url = host + "/api/models/" + repo;
  // The download client has no limit of its own; a listing that stalls must not hold the lock.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(parts_->settings.limits.connect +
                                                                      parts_->settings.limits.idle);
  auto reply = co_await (*http)->send(std::move(req));
  if (!reply) co_return std::unexpected(download_failed("list " + repo + ": " + reply.error().message));
  if (reply->status < 200 || reply->status >= 300)
    co_return std::unexpected(download_failed("list " + repo + ": " + gax_http::status_text(reply->status)));
  auto listing = parse_repo_listing(reply->body);
  if (!listing)
    co_return std::unexpected(download_failed("parse " + repo + " file list: " + listing.error().message()));
  std::vector<std::string> kept;
  for (auto& name : *listing) {
    if (name.starts_with(".") || gax_base::ascii_lower(name).ends_with(".md") || !stays_inside(name)) continue;
    kept.push_back(std::move(name));
  }
  if (kept.empty()) co_return std::unexpected(download_failed(repo + ": repo lists no downloadable files"));
  const auto n = static_cast<std::uint32_t>(kept.size());
  for (std::uint32_t p = 0; p < n; ++p) {
    const auto& name = kept[p];
    const auto dest = dir / name;
    if (cache_file_usable(dest)) continue;
    auto made = make_dirs(dest.parent_path());
    if (!made) co_return std::unexpected(made.error());
    progress.emit(download_event::FileStarted{p + 1, n, 0, name});
    auto done = co_await download_file(repo, name, dest, notes);
    if (!done) co_return std::unexpected(done.error());
    progress.emit(download_event::FileFinished{name});
  }
  co_return std::expected<void, InferenceError>{};
}

gax_async::Task<void> ModelFetcher::download_tokenizer_assets(std::string repo, fs::path dir, ProgressSink progress,
                                                              FetchNotes& notes) {
  for (auto name : kTokenizerAssets)
    if (cache_file_usable(dir / std::string(name))) co_return;
  emit_file(progress, "tokenizer", 0, 0);
  std::vector<std::string> fetched;
  for (auto name : kTokenizerAssets) {
    const auto dest = dir / std::string(name);
    if (cache_file_usable(dest)) continue;
    auto done = co_await download_file(repo, std::string(name), dest, notes);
    if (done) fetched.emplace_back(name);
  }
  if (!fetched.empty())
    fetch_log()->debug("fetched tokenizer assets repo={} files={}", repo, join(fetched, ","));
  else
    fetch_log()->debug("no tokenizer assets in this repo; continuing (the backend may not need one) repo={}", repo);
}

gax_async::Task<std::expected<void, InferenceError>> ModelFetcher::ensure_auxiliary_mlx_files(std::string name,
                                                                                              std::string repo,
                                                                                              fs::path dir,
                                                                                              FetchNotes& notes) {
  if (!auxiliary_mlx_files_missing(name, repo, dir)) co_return std::expected<void, InferenceError>{};
  const auto dest = dir / std::string(kFluxTokenizer);
  auto made = make_dirs(dest.parent_path());
  if (!made) co_return std::unexpected(made.error());
  fetch_log()->info("downloading missing Flux tokenizer_2/tokenizer.json from base model path={}", dest.string());
  auto done = co_await download_file(std::string(kFluxBaseRepo), std::string(kFluxTokenizer), dest, notes);
  co_return done;
}

std::optional<fs::path> ModelFetcher::try_reuse_local(const UnifiedRegistry& registry, const ModelSchema& row) {
  const auto dir = registry.row_dir(row);
  if (std::holds_alternative<src::Local>(row.source)) {
    if (cache_file_usable(dir / "model.gguf") && cache_file_usable(dir / "tokenizer.json")) return dir;
    return std::nullopt;
  }
  const auto* repo = mlx_repo_of(row, nullptr);
  if (!repo) return std::nullopt;
  const bool diffusers = mlx_schema_is_diffusers(row);
  if (mlx_layout_complete(diffusers, dir)) {
    if (auxiliary_mlx_files_missing(row.name, *repo, dir)) return std::nullopt;
    fetch_log()->info("using managed local MLX model model={} path={}", row.name, dir.string());
    return dir;
  }
  auto snap = latest_huggingface_repo_snapshot(*parts_->env, *repo);
  if (snap && mlx_layout_complete(diffusers, *snap) && !auxiliary_mlx_files_missing(row.name, *repo, *snap)) {
    fetch_log()->info("using cached MLX snapshot model={} path={}", row.name, snap->string());
    return snap;
  }
  return std::nullopt;
}

gax_async::Task<std::expected<fs::path, InferenceError>> ModelFetcher::ensure_local(const UnifiedRegistry& registry,
                                                                                    std::string id_or_name) {
  auto r = co_await acquire_and_ensure(registry, std::move(id_or_name), registry.progress, std::nullopt, false);
  co_return r;
}

gax_async::Task<std::expected<fs::path, InferenceError>> ModelFetcher::acquire_and_ensure(
    const UnifiedRegistry& registry, std::string id_or_name, ProgressSink progress, std::optional<fs::path> target,
    bool force) {
  const ModelSchema* found = registry.resolve(id_or_name);
  if (!found) co_return std::unexpected(InferenceError(err::ModelNotFound{id_or_name}));
  const ModelSchema row = *found;
  const std::uint64_t size = row.cost.size_mb.value_or(0);
  const auto default_dir = registry.row_dir(row);
  auto guard = co_await acquire_model_lock(row.id);
  if (!force && !target) {
    if (auto reused = try_reuse_local(registry, row)) co_return *reused;
  }
  auto refusal = co_await check_disk_space(*parts_->processes, default_dir, size);
  if (refusal) {
    progress.emit(download_event::Failed{*refusal});
    co_return std::unexpected(download_failed(*refusal));
  }
  progress.emit(download_event::Started{size, row.name});
  FetchNotes notes;
  auto result = co_await ensure_local_inner(registry, row, target, force, progress, notes);
  record_download(registry.state_dir, hub_dir(), row.id, notes.notes(), *parts_->clock);
  if (result)
    progress.emit(download_event::Finished{row.name});
  else
    progress.emit(download_event::Failed{result.error().message()});
  co_return result;
}

gax_async::Task<std::expected<fs::path, InferenceError>> ModelFetcher::ensure_local_inner(
    const UnifiedRegistry& registry, const ModelSchema& row, std::optional<fs::path> target, bool force,
    ProgressSink progress, FetchNotes& notes) {
  using Result = std::expected<fs::path, InferenceError>;
  const auto dir = target ? *target : registry.row_dir(row);
  const std::uint64_t size = row.cost.size_mb.value_or(0);

  if (const auto* gguf = std::get_if<src::Local>(&row.source)) {
    const bool have_weights = cache_file_usable(dir / "model.gguf");
    const bool have_tokenizer = cache_file_usable(dir / "tokenizer.json");
    if (!force && have_weights && have_tokenizer) co_return Result(dir);
    if (gguf->hf_repo.empty()) {
      std::vector<std::string> missing;
      if (!have_weights) missing.emplace_back("model.gguf");
      if (!have_tokenizer) missing.emplace_back("tokenizer.json");
      co_return std::unexpected(InferenceError(err::InferenceFailed{
          row.name + ": discovered on disk at " + dir.string() +
          " but not loadable — the GGUF backend reads `model.gguf` and `tokenizer.json` from the model directory, "
          "and this one is missing " +
          join(missing, " and ") +
          ". Rename the weight file to `model.gguf` and add the tokenizer, or register the model against its "
          "HuggingFace repo so GAX can fetch both."}));
    }
    auto made = make_dirs(dir);
    if (!made) co_return std::unexpected(made.error());
    if (!cache_file_usable(dir / "model.gguf")) {
      fetch_log()->info("downloading model weights model={} repo={}", row.name, gguf->hf_repo);
      progress.emit(download_event::FileStarted{1, 2, size, "model weights"});
      auto done = co_await download_file(gguf->hf_repo, gguf->hf_filename, dir / "model.gguf", notes);
      if (!done) co_return std::unexpected(done.error());
      progress.emit(download_event::FileFinished{"model weights"});
    }
    if (!cache_file_usable(dir / "tokenizer.json")) {
      fetch_log()->info("downloading tokenizer model={} repo={}", row.name, gguf->tokenizer_repo);
      progress.emit(download_event::FileStarted{2, 2, 0, "tokenizer"});
      auto done = co_await download_file(gguf->tokenizer_repo, "tokenizer.json", dir / "tokenizer.json", notes);
      if (!done) co_return std::unexpected(done.error());
      progress.emit(download_event::FileFinished{"tokenizer"});
    }
    co_return Result(dir);
  }

  std::optional<std::string> weight_file;
  const auto* repo_ptr = mlx_repo_of(row, &weight_file);
  if (!repo_ptr) co_return std::unexpected(InferenceError(err::InferenceFailed{"model " + row.id + " is not local"}));
  const std::string repo = *repo_ptr;
  const bool diffusers = mlx_schema_is_diffusers(row);

  if (!force) {
    if (mlx_layout_complete(diffusers, dir)) {
      auto aux = co_await ensure_auxiliary_mlx_files(row.name, repo, dir, notes);
      if (!aux) co_return std::unexpected(aux.error());
      fetch_log()->info("using managed local MLX model model={} path={}", row.name, dir.string());
      co_return Result(dir);
    }
    auto snap = latest_huggingface_repo_snapshot(*parts_->env, repo);
    if (snap && mlx_layout_complete(diffusers, *snap)) {
      auto aux = co_await ensure_auxiliary_mlx_files(row.name, repo, *snap, notes);
      if (!aux) co_return std::unexpected(aux.error());
      fetch_log()->info("using cached MLX snapshot model={} path={}", row.name, snap->string());
      co_return Result(*snap);
    }
  }
  auto made = make_dirs(dir);
  if (!made) co_return std::unexpected(made.error());
  fetch_log()->info("downloading MLX model model={} repo={}", row.name, repo);

  if (diffusers) {
    auto snap = co_await download_repo_snapshot(repo, dir, progress, notes);
    if (!snap) co_return std::unexpected(snap.error());
    auto aux = co_await ensure_auxiliary_mlx_files(row.name, repo, dir, notes);
    if (!aux) co_return std::unexpected(aux.error());
    if (!mlx_dir_has_weights(dir))
      co_return std::unexpected(download_failed(repo + ": snapshot fetched but no component weights found"));
    fetch_log()->info("downloaded diffusers model model={} path={}", row.name, dir.string());
    co_return Result(dir);
  }

  emit_file(progress, "config", 0, size);
  auto config = co_await download_file(repo, "config.json", dir / "config.json", notes);
  if (!config) co_return std::unexpected(config.error());
  co_await download_tokenizer_assets(repo, dir, progress, notes);
  if (!cache_file_usable(dir / "tokenizer_config.json"))
    (void)co_await download_file(repo, "tokenizer_config.json", dir / "tokenizer_config.json", notes);

  if (weight_file) {
    if (!cache_file_usable(dir / *weight_file)) {
      emit_file(progress, "model weights", 0, size);
      auto done = co_await download_file(repo, *weight_file, dir / *weight_file, notes);
      if (!done) co_return std::unexpected(done.error());
    }
  } else if (!cache_file_usable(dir / "model.safetensors")) {
    emit_file(progress, "model weights", 0, size);
    auto single = co_await download_file(repo, "model.safetensors", dir / "model.safetensors", notes);
    if (!single) {
      // No single file: the sharded layout, by its index.
      const auto index_path = dir / "model.safetensors.index.json";
      auto index = co_await download_file(repo, "model.safetensors.index.json", index_path, notes);
      if (!index) co_return std::unexpected(index.error());
      std::ifstream in(index_path, std::ios::binary);
      std::ostringstream ss;
      if (in) ss << in.rdbuf();
      if (!in || in.bad()) co_return std::unexpected(InferenceError(err::Io{"cannot read " + index_path.string()}));
      boost::system::error_code ec;
      auto value = gax_json::parse_in_order(ss.str(), ec);
      if (ec) co_return std::unexpected(InferenceError(err::InferenceFailed{"parse index: " + ec.message()}));
      std::set<std::string> shards;
      if (value.is_object())
        if (const auto* map = value.as_object().if_contains("weight_map"); map && map->is_object())
          for (const auto& kv : map->as_object())
            if (kv.value().is_string() && stays_inside(kv.value().as_string())) shards.emplace(kv.value().as_string());
      const auto total = static_cast<std::uint32_t>(shards.size());
      std::uint32_t counter = 0;
      for (const auto& shard : shards) {
        const auto k = counter++;
        if (cache_file_usable(dir / shard)) continue;
        fetch_log()->info("downloading weight shard file={}", shard);
        const auto label = "weights part " + std::to_string(k + 1);
        progress.emit(download_event::FileStarted{k + 1, total, 0, label});
        auto made_parent = make_dirs((dir / shard).parent_path());
        if (!made_parent) co_return std::unexpected(made_parent.error());
        auto done = co_await download_file(repo, shard, dir / shard, notes);
        if (!done) co_return std::unexpected(done.error());
        progress.emit(download_event::FileFinished{label});
      }
    }
  }
  auto aux = co_await ensure_auxiliary_mlx_files(row.name, repo, dir, notes);
  if (!aux) co_return std::unexpected(aux.error());
  const auto missing = missing_weight_shards(dir);
  if (!missing.empty())
    co_return std::unexpected(download_failed(row.name + ": pull finished but " + std::to_string(missing.size()) +
                                              " weight shard(s) are still missing: " + join(missing, ", ") +
                                              ". The download was interrupted; re-run the pull to resume it."));
  if (!mlx_dir_has_weights(dir))
    co_return std::unexpected(
        download_failed(row.name + ": pull finished but no usable weights are present under " + dir.string()));
  co_return Result(dir);
}

}  // namespace gax_local

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
