#include "gax_workflow/checkpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "gax_base/hash.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"
#include "gax_base/random.hpp"
#include "gax_home/home.hpp"
#include "gax_json/record.hpp"
#include "gax_workflow/dedup.hpp"

namespace gax_workflow {

namespace {

const std::shared_ptr<spdlog::logger>& checkpoint_log() {
  static const auto l = gax_base::logger(gax_base::log_target::workflow_checkpoint);
  return l;
}

// The text the digest covers: the checkpoint without its seal, members
// sorted, so a checkpoint read back and written again digests the same.
std::string sealed_text(const PausedWorkflow& cp) {
  PausedWorkflow copy = cp;
  copy.mac.reset();
  return canonicalize(gax_json::to_value(copy));
}

std::string claim_line(const PausedWorkflow& cp) {
  return canonicalize(gax_json::Value(boost::json::array{gax_json::Value(cp.run_id), gax_json::Value(cp.paused_stage_id),
                                                         gax_json::Value(gax_base::format_rfc3339(cp.created_at))}));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool is_single_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::expected<std::vector<CheckpointSummary>, std::string> CheckpointStore::list_summaries() const {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  if (ec) return std::unexpected(ec.message());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.stem().string() < b.stem().string(); });
  std::vector<CheckpointSummary> out;
  for (const auto& f : files) {
    auto cp = load(f.stem().string());
    if (!cp) {
      checkpoint_log()->warn("skipping unreadable checkpoint file={} error={}", f.string(), cp.error());
      continue;
    }
    out.push_back(CheckpointSummary{cp->run_id, cp->paused_stage_id, cp->prompt, cp->created_at});
  }
  return out;
}

std::expected<PausedWorkflow, std::string> CheckpointStore::load(std::string_view run_id) const {
  if (!is_single_component(run_id)) return std::unexpected("invalid run id '" + std::string(run_id) + "'");
  auto text = gax_base::FileEnv::real()->read_private_file(dir_ / (std::string(run_id) + ".json"));
  if (!text) return std::unexpected(text.error().message());
  if (!*text) return std::unexpected("no checkpoint for run '" + std::string(run_id) + "'");
  auto cp = gax_json::from_str<PausedWorkflow>(**text);
  if (!cp) return std::unexpected(cp.error().message());
  return std::move(*cp);
}

std::filesystem::path CheckpointSeal::default_dir() { return gax_home::root_or_relative() / "workflow"; }

std::expected<std::string, std::string> CheckpointSeal::key() const {
  const auto path = dir_ / "checkpoint.key";
  auto existing = env_->read_private_file(path);
  if (!existing) return std::unexpected(existing.error().message());
  if (*existing && (*existing)->size() == 64) return **existing;
  std::array<std::uint8_t, 32> bytes{};
  gax_base::fill_random(bytes);
  static const char* hex = "0123456789abcdef";
  std::string k;
  for (auto b : bytes) {
    k += hex[b >> 4];
    k += hex[b & 15];
  }
  if (auto dir = gax_base::unix_walk_directory(dir_, true, false); !dir) return std::unexpected(dir.error().message());
  if (auto w = env_->write_atomically(path, k); !w) return std::unexpected(w.error().message());
  return k;
}

std::expected<void, std::string> CheckpointSeal::seal(PausedWorkflow& cp) const {
  auto k = key();
  if (!k) return std::unexpected(k.error());
  cp.mac = gax_base::hmac_sha256_hex(*k, sealed_text(cp));
  return {};
}

std::expected<void, std::string> CheckpointSeal::check(const PausedWorkflow& cp) const {
  if (!cp.mac) return std::unexpected("checkpoint is not sealed");
  auto k = key();
  if (!k) return std::unexpected(k.error());
  const std::string want = gax_base::hmac_sha256_hex(*k, sealed_text(cp));
  if (want.size() != cp.mac->size() || !constant_time_equal(want, *cp.mac))
    return std::unexpected("checkpoint seal does not match its contents");
  return {};
}

std::expected<void, std::string> CheckpointSeal::claim(const PausedWorkflow& cp) const {
  auto journal = env_->open_journal(dir_ / "resumed.jsonl");
  if (!journal) return std::unexpected(journal.error().message());
  // One resume at a time across processes: the check and the record happen
  // under the journal's lock.
  while (::flock(journal->fd(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(gax_base::OsError::last().message());
  auto text = journal->read_all();
  if (!text) return std::unexpected(text.error().message());
  const std::string line = claim_line(cp);
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (rest.substr(0, nl) == line)
      return std::unexpected("checkpoint of run '" + cp.run_id + "' at gate '" + cp.paused_stage_id +
                             "' was already resumed");
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (auto a = journal->append_line(line); !a) return std::unexpected(a.error().message());
  if (auto s = journal->sync_with_directory(); !s) return std::unexpected(s.error().message());
  return {};
}

}  // namespace gax_workflow

namespace {
using gax_workflow::CheckpointSummary;
using gax_json::field;
}  // namespace
GAX_JSON_RECORD(gax_workflow::CheckpointSummary, "CheckpointSummary", field("run_id", &CheckpointSummary::run_id),
                field("paused_stage_id", &CheckpointSummary::paused_stage_id),
                field("prompt", &CheckpointSummary::prompt), field("created_at", &CheckpointSummary::created_at))
