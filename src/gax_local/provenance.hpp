// Where each newly fetched hub file came from: the files one model resolution fetched are noted
// as they come and written, grouped by repository and revision, as JSON Lines under the state
// directory ("model-management/hf-provenance.jsonl").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_base {
class Clock;
}

namespace gax_local {

struct FetchNote {
  std::string repo;
  std::string file;
  std::string revision;
  friend bool operator==(const FetchNote&, const FetchNote&) = default;
};

// The notes of one resolution; each fetch owns its own, so concurrent fetches collect apart.
class FetchNotes {
 public:
  // Without a revision the note is not kept.
  void note_fetched(std::string repo, std::string file, const std::optional<std::string>& revision);
  const std::vector<FetchNote>& notes() const { return notes_; }

 private:
  std::vector<FetchNote> notes_;
};

struct ProvenanceRecord {
  std::uint64_t at = 0;
  std::string model_id;
  std::string repo;
  std::optional<std::string> revision;
  std::optional<std::vector<std::string>> files;
  std::string hub;
};

// The revision directory of a path inside the hub cache (hub/models--x/snapshots/REV/...).
std::optional<std::string> snapshot_revision(const std::filesystem::path& path);

// Appends one line per (repository, revision) group; nothing at all for no notes. Never fails:
// a failure is logged ("could not record download provenance") and the batch is lost.
void record_download(const std::filesystem::path& state_dir, const std::filesystem::path& hub,
                     const std::string& model_id, const std::vector<FetchNote>& notes, const gax_base::Clock& clock);

std::filesystem::path provenance_path(const std::filesystem::path& state_dir);

}  // namespace gax_local

GAX_JSON_DECLARE(gax_local::ProvenanceRecord)
