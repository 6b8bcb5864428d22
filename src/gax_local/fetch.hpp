// Model files fetched from the hub into a model's directory: one file through the hub cache and
// linked (or copied) into place, a repository by its listing, tokenizer assets, the auxiliary Flux
// tokenizer, and the locked fetch that turns a catalogue row into a complete local directory.
// Every step passes over files already usable, so running a failed fetch again resumes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_local/hub_client.hpp"
#include "gax_local/progress.hpp"
#include "gax_local/provenance.hpp"
#include "gax_local/readers.hpp"
#include "gax_local/registry.hpp"

namespace gax_services {
struct Services;
}

namespace gax_local {

using gax_inference_types::InferenceError;

// Links `cached` at `dest` (replacing an unusable entry there), or, where a link cannot be made,
// puts a durable copy of it there through `files`.
std::expected<void, InferenceError> install_fetched_file(gax_base::FileEnv& files, const std::filesystem::path& cached,
                                                         const std::filesystem::path& dest);

void emit_file(const ProgressSink& progress, std::string label, std::uint32_t index, std::uint64_t size_mb);

struct FetchSettings {
  HubLimits limits;
  // Where repository listings are asked (the hub endpoint setting does not move it).
  std::string listing_host = std::string(kDefaultHubEndpoint);
  // Ends hub transfers and lock waits early (Ctrl-C); empty: never.
  std::function<bool()> stop;
};

class ModelFetcher {
 public:
  // Uses the services' environment (hub settings), HTTP client factory, processes (`df`) and clock.
  ModelFetcher(const gax_services::Services& services, FetchSettings settings = {});
  ~ModelFetcher();

  // One repository file into the hub cache, then installed at `dest`; a file the cache did not
  // hold is noted in `notes`.
  gax_async::Task<std::expected<void, InferenceError>> download_file(std::string repo, std::string file,
                                                                     std::filesystem::path dest, FetchNotes& notes);
  gax_async::Task<std::expected<void, InferenceError>> download_repo_snapshot(std::string repo,
                                                                              std::filesystem::path dir,
                                                                              ProgressSink progress, FetchNotes& notes);
  // Best effort: never fails.
  gax_async::Task<void> download_tokenizer_assets(std::string repo, std::filesystem::path dir, ProgressSink progress,
                                                  FetchNotes& notes);
  gax_async::Task<std::expected<void, InferenceError>> ensure_auxiliary_mlx_files(std::string name, std::string repo,
                                                                                  std::filesystem::path dir,
                                                                                  FetchNotes& notes);

  // The registry's own progress sink, no target directory, no force.
  gax_async::Task<std::expected<std::filesystem::path, InferenceError>> ensure_local(const UnifiedRegistry& registry,
                                                                                     std::string id_or_name);
  // Under the row's download lock: reuse what is on disk, else check the disk space and fetch what
  // is missing, with progress events and provenance.
  gax_async::Task<std::expected<std::filesystem::path, InferenceError>> acquire_and_ensure(
      const UnifiedRegistry& registry, std::string id_or_name, ProgressSink progress,
      std::optional<std::filesystem::path> target, bool force);
  // The quick reuse test, run under the lock.
  std::optional<std::filesystem::path> try_reuse_local(const UnifiedRegistry& registry, const ModelSchema& row);

  std::filesystem::path hub_dir() const;

 private:
  gax_async::Task<std::expected<std::filesystem::path, InferenceError>> ensure_local_inner(
      const UnifiedRegistry& registry, const ModelSchema& row, std::optional<std::filesystem::path> target, bool force,
      ProgressSink progress, FetchNotes& notes);
  std::expected<std::shared_ptr<HubClient>, LocalError> hub_client();

  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace gax_local
