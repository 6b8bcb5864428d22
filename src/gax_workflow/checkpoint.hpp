// Paused checkpoints: the listing of a runs directory that a caller keeps,
// and the seal that lets a checkpoint be resumed once and only as written.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_base/time.hpp"
#include "gax_workflow/result.hpp"

namespace gax_workflow {

struct CheckpointSummary {
  std::string run_id;
  std::string paused_stage_id;
  std::string prompt;
  gax_base::Timestamp created_at{};
};

// A run id names a file of a runs directory: one non-empty file-name
// component ("." and ".." and anything holding a slash or a NUL are refused).
bool is_single_component(std::string_view run_id);

class CheckpointStore {
 public:
  explicit CheckpointStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Every readable "<run_id>.json" checkpoint, in ascending order of run id;
  // unreadable or corrupt files are skipped with a warning.
  std::expected<std::vector<CheckpointSummary>, std::string> list_summaries() const;
  std::expected<PausedWorkflow, std::string> load(std::string_view run_id) const;

 private:
  std::filesystem::path dir_;
};

// Seals checkpoints with a keyed digest under an owner-private key kept in
// `dir` (created on first use), and records which have been resumed.
class CheckpointSeal {
 public:
  explicit CheckpointSeal(std::filesystem::path dir,
                          std::shared_ptr<gax_base::FileEnv> env = gax_base::FileEnv::real())
      : dir_(std::move(dir)), env_(std::move(env)) {}

  // Sets `mac`; fails only when the key cannot be made or read.
  std::expected<void, std::string> seal(PausedWorkflow& cp) const;
  // The checkpoint carries the digest of exactly its contents.
  std::expected<void, std::string> check(const PausedWorkflow& cp) const;
  // Records the resume of (run id, gate, pause time); refuses a second one.
  std::expected<void, std::string> claim(const PausedWorkflow& cp) const;

  static std::filesystem::path default_dir();

 private:
  std::expected<std::string, std::string> key() const;
  std::filesystem::path dir_;
  std::shared_ptr<gax_base::FileEnv> env_;
};

}  // namespace gax_workflow

GAX_JSON_DECLARE(gax_workflow::CheckpointSummary)
