#include "gax_local/readiness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "gax_base/unicode.hpp"
#include "gax_local/availability.hpp"
#include "gax_local/hf_cache.hpp"
#include "gax_local/readers.hpp"

namespace gax_local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFluxName = "Flux-1.lite-8B-MLX-Q4";
constexpr std::string_view kFluxRepo = "mlx-community/Flux-1.lite-8B-MLX-Q4";
constexpr std::string_view kIndex = "model.safetensors.index.json";

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool status_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<std::string> readiness_read_text(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The entries of a directory, skipping those that cannot be read; none when it cannot be listed.
std::optional<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool snapshot_contains_ext_at(const fs::path& dir, unsigned depth, std::set<std::pair<dev_t, ino_t>>& seen);

}  // namespace

bool cache_file_usable(const fs::path& path) {
  // One stat call: this runs for every file of every availability pass.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool mlx_schema_is_diffusers(const ModelSchema& row) {
  return row.has_capability(ModelCapability::ImageGeneration) || row.has_capability(ModelCapability::VideoGeneration);
}

bool mlx_layout_complete(bool diffusers, const fs::path& dir) {
  if (diffusers) return mlx_dir_has_weights(dir);
  return cache_file_usable(dir / "config.json") && mlx_dir_has_weights(dir);
}

bool mlx_dir_has_weights(const fs::path& dir) {
  const auto index = dir / std::string(kIndex);
  if (is_regular(index)) {
    auto shards = sharded_weight_files(index);
    if (!shards || shards->empty()) return false;
    for (const auto& s : *shards)
      if (!cache_file_usable(dir / s)) return false;
    return true;
  }
  return mlx_dir_has_weights_depth(dir, 0);
}

bool mlx_dir_has_weights_depth(const fs::path& dir, unsigned depth) {
  if (depth >= 5) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  // The entry types come from the listing itself; only links and unknown types cost a stat.
  bool found = false;
  while (!found) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const auto path = dir / e->d_name;
    bool own_dir = e->d_type == DT_DIR;
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat lst {};
      // An entry whose own status cannot be read counts as a link.
      if (::lstat(path.c_str(), &lst) != 0) {
        link = true;
      } else {
        own_dir = S_ISDIR(lst.st_mode);
        link = S_ISLNK(lst.st_mode);
      }
    }
    if (own_dir) {
      found = mlx_dir_has_weights_depth(path, depth + 1);
    } else if (link && is_dir(path)) {
      continue;  // a link to a directory is passed over
    } else if (path.extension() == ".safetensors" && cache_file_usable(path)) {
      found = true;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<std::vector<std::string>> sharded_weight_files(const fs::path& index_path) {
  auto text = readiness_read_text(index_path);
  if (!text) return std::nullopt;
  return weight_map_shards(*text);
}

std::vector<std::string> missing_weight_shards(const fs::path& dir) {
  const auto index = dir / std::string(kIndex);
  if (!is_regular(index)) return {};
  auto shards = sharded_weight_files(index);
  if (!shards) return {};
  std::vector<std::string> out;
  for (const auto& s : *shards)
    if (!status_readable(dir / s)) out.push_back(s);
  return out;
}

bool mlx_snapshot_complete(const ModelSchema& row, const fs::path& dir) {
  if (!mlx_layout_complete(mlx_schema_is_diffusers(row), dir)) return false;
  if (row.name == kFluxName) return cache_file_usable(dir / "tokenizer_2" / "tokenizer.json");
  return true;
}

bool auxiliary_mlx_files_missing(std::string_view name, std::string_view repo, const fs::path& dir) {
  if (repo == kFluxRepo || name == kFluxName) return !cache_file_usable(dir / "tokenizer_2" / "tokenizer.json");
  return false;
}

bool snapshot_looks_ready(const fs::path& dir) {
  if (status_readable(dir / "config.json")) return true;
  if (status_readable(dir / "model_index.json")) return true;
  return snapshot_contains_ext(dir);
}

namespace {

// Directory links are followed; a directory seen before on this walk (a link cycle) is not entered
// again, and the depth is bounded besides.
bool snapshot_contains_ext_at(const fs::path& dir, unsigned depth, std::set<std::pair<dev_t, ino_t>>& seen) {
  if (depth > 64) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (!seen.insert({st.st_dev, st.st_ino}).second) return false;
  auto entries = list_dir(dir);
  if (!entries) return false;
  for (const auto& path : *entries) {
    if (is_dir(path)) {
      if (snapshot_contains_ext_at(path, depth + 1, seen)) return true;
    } else if (gax_base::ascii_iequals(path.extension().string(), ".safetensors") && cache_file_usable(path)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool snapshot_contains_ext(const fs::path& dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  return snapshot_contains_ext_at(dir, 0, seen);
}

std::optional<fs::path> latest_huggingface_repo_snapshot_in(const fs::path& repo_dir) {
  if (auto text = readiness_read_text(repo_dir / "refs" / "main")) {
    const auto rev = gax_base::trim_white_space(*text);
    if (!rev.empty()) {
      auto candidate = repo_dir / "snapshots" / std::string(rev);
      if (snapshot_looks_ready(candidate)) return candidate;
    }
  }
  auto entries = list_dir(repo_dir / "snapshots");
  if (!entries) return std::nullopt;
  std::vector<std::pair<fs::file_time_type, fs::path>> pairs;
  for (const auto& path : *entries) {
    if (!is_dir(path) || !snapshot_looks_ready(path)) continue;
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    pairs.emplace_back(t, path);
  }
  if (pairs.empty()) return std::nullopt;
  std::sort(pairs.begin(), pairs.end());
  return pairs.back().second;
}

std::optional<fs::path> latest_huggingface_repo_snapshot(const gax_home::Env& env, std::string_view repo) {
  return latest_huggingface_repo_snapshot_in(hf_cache::repo_dir(env, repo));
}

namespace {

const std::string* mlx_repo(const ModelSchema& row) {
  if (const auto* m = std::get_if<gax_inference::source::Mlx>(&row.source)) return &m->hf_repo;
  if (const auto* v = std::get_if<gax_inference::source::ManagedVllmMlx>(&row.source)) return &v->hf_repo;
  return nullptr;
}

}  // namespace

bool physical_weights_ready_with_huggingface_hub(const ModelSchema& row, const fs::path& models_dir,
                                                 const std::optional<fs::path>& hub, const gax_home::Env& env,
                                                 AvailabilityProbes& probes) {
  const auto dir = models_dir / row.name;
  if (std::holds_alternative<gax_inference::source::Local>(row.source)) return cache_file_usable(dir / "model.gguf");
  if (const auto* repo = mlx_repo(row)) {
    if (mlx_snapshot_complete(row, dir)) return true;
    auto snap = hub ? latest_huggingface_repo_snapshot_in(hf_cache::repo_dir_in(*hub, *repo))
                    : latest_huggingface_repo_snapshot(env, *repo);
    return snap && mlx_snapshot_complete(row, *snap);
  }
  if (const auto* w = std::get_if<gax_inference::source::WhisperCpp>(&row.source))
    return probes.whisper_model_cached(w->model);
  return true;
}

std::optional<bool> ready_without_download(const UnifiedRegistry& registry, std::string_view id_or_name,
                                           const gax_home::Env& env, AvailabilityProbes& probes) {
  const ModelSchema* row = registry.resolve(id_or_name);
  if (!row) return std::nullopt;
  const auto dir = registry.row_dir(*row);
  if (std::holds_alternative<gax_inference::source::Local>(row->source))
    return cache_file_usable(dir / "model.gguf") && cache_file_usable(dir / "tokenizer.json");
  if (const auto* repo = mlx_repo(*row)) {
    const bool here = mlx_snapshot_complete(*row, dir) && cache_file_usable(dir / "tokenizer.json");
    auto snap = latest_huggingface_repo_snapshot(env, *repo);
    const bool cached = snap && mlx_snapshot_complete(*row, *snap) && cache_file_usable(*snap / "tokenizer.json");
    return here || cached;
  }
  if (const auto* w = std::get_if<gax_inference::source::WhisperCpp>(&row->source))
    return probes.whisper_model_cached(w->model);
  return true;
}

}  // namespace gax_local
