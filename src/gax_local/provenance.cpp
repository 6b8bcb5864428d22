#include "gax_local/provenance.hpp"

#include <fcntl.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"
#include "gax_json/record.hpp"

GAX_JSON_RECORD(gax_local::ProvenanceRecord, "ProvenanceRecord", field("at", &gax_local::ProvenanceRecord::at),
                field("model_id", &gax_local::ProvenanceRecord::model_id),
                field("repo", &gax_local::ProvenanceRecord::repo),
                field("revision", &gax_local::ProvenanceRecord::revision),
                field("files", &gax_local::ProvenanceRecord::files), field("hub", &gax_local::ProvenanceRecord::hub))

namespace gax_local {

namespace fs = std::filesystem;

void FetchNotes::note_fetched(std::string repo, std::string file, const std::optional<std::string>& revision) {
  if (!revision) return;
  notes_.push_back({std::move(repo), std::move(file), *revision});
}

fs::path provenance_path(const fs::path& state_dir) { return state_dir / "model-management" / "hf-provenance.jsonl"; }

std::optional<std::string> snapshot_revision(const fs::path& path) {
  auto it = path.begin();
  for (; it != path.end(); ++it)
    if (it->string().starts_with("models--")) break;
  if (it == path.end()) return std::nullopt;
  if (++it == path.end() || it->string() != "snapshots") return std::nullopt;
  if (++it == path.end() || it->empty()) return std::nullopt;
  return it->string();
}

void record_download(const fs::path& state_dir, const fs::path& hub, const std::string& model_id,
                     const std::vector<FetchNote>& notes, const gax_base::Clock& clock) {
  if (notes.empty()) return;
  std::error_code ec;
  fs::path canonical = fs::canonical(hub, ec);
  if (ec) canonical = hub;
  const auto since = clock.system_now().time_since_epoch();
  const std::uint64_t at = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::map<std::pair<std::string, std::string>, std::set<std::string>> groups;
  for (const auto& n : notes) groups[{n.repo, n.revision}].insert(n.file);
  std::string buffer;
  for (const auto& [key, files] : groups) {
    ProvenanceRecord rec{
        at, model_id, key.first, key.second, std::vector<std::string>(files.begin(), files.end()), canonical.string()};
    buffer += gax_json::to_string(rec);
    buffer += '\n';
  }
  const auto path = provenance_path(state_dir);
  auto warn = [&](const std::string& error) {
    gax_base::logger(gax_base::log_target::inference)
        ->warn("could not record download provenance error={} path={}", error, path.string());
  };
  fs::create_directories(path.parent_path(), ec);
  if (ec) return warn(ec.message());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return warn(std::strerror(errno));
  // One append per batch: batches of concurrent writers never interleave within a line.
  std::size_t off = 0;
  while (off < buffer.size()) {
    const auto n = ::write(fd, buffer.data() + off, buffer.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      warn(std::strerror(errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace gax_local
