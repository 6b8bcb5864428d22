// The older list of downloadable GGUF models beside the registry: each entry names its weights
// file and its tokenizer's repository; `ensure_model` makes an entry's "model.gguf" and
// "tokenizer.json" present, `list_models` says which entries are downloaded. No progress events,
// no free-space check, no provenance.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_local/hub_client.hpp"

namespace gax_services {
struct Services;
}

namespace gax_local {

using gax_inference_types::InferenceError;

struct ModelSpec {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  std::uint64_t ram_mb = 0;
};

struct ModelInfo {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  std::uint64_t ram_mb = 0;
  bool downloaded = false;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

class ModelRegistry {
 public:
  ModelRegistry(std::filesystem::path models_dir, std::vector<ModelSpec> entries,
                const gax_services::Services& services, HubLimits limits = {});
  ~ModelRegistry();

  const ModelSpec* find_spec(std::string_view name) const;
  std::vector<ModelInfo> list_models() const;
  gax_async::Task<std::expected<std::filesystem::path, InferenceError>> ensure_model(std::string name);
  // One file through the hub cache (fetched again once when the cached copy is unusable), linked
  // or copied into place.
  gax_async::Task<std::expected<void, InferenceError>> download_file(std::string repo, std::string file,
                                                                     std::filesystem::path dest);

 private:
  struct Parts;
  std::filesystem::path models_dir_;
  std::vector<ModelSpec> entries_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace gax_local
