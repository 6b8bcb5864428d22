#include "gax_engine/idempotency.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "gax_base/hash.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_secrets/secure_path.hpp"

namespace gax_engine {
namespace {

gax_json::Object to_object(const gax_ir::ValueMap& m) {
  gax_json::Object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A part that could be mistaken for a separator is escaped; every other part is kept as it is.
void append_part(std::string& out, std::string_view part) {
  if (part.find_first_of(":%") == std::string_view::npos) {
    out.append(part);
    return;
  }
  for (char c : part) {
    if (c == '%') {
      out.append("%25");
    } else if (c == ':') {
      out.append("%3A");
    } else {
      out.push_back(c);
    }
  }
}

std::shared_ptr<spdlog::logger> engine_logger() {
  static const std::shared_ptr<spdlog::logger> log = [] {
    if (auto existing = spdlog::get("gax_engine")) return existing;
    try {
      return spdlog::stderr_color_mt("gax_engine");
    } catch (const spdlog::spdlog_ex&) {
      return spdlog::get("gax_engine");
    }
  }();
  return log;
}

void log_warning(std::string_view message, const std::filesystem::path& path, std::string_view error) {
  if (auto l = engine_logger()) l->warn("{} path=\"{}\" error=\"{}\"", message, path.string(), error);
}

class PrivateFileLineSink final : public JournalLineSink {
 public:
  std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line) override {
    namespace sp = gax_secrets::secure_path;
    // The journal's directory is the embedder's to make; a missing one is an error, not created.
    const auto parent = path.parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
      return std::unexpected(sp::Error::from_errno(ENOENT).message());
    }
    auto file = sp::open_private_append(path);
    if (!file) return std::unexpected(file.error().message());
    if (auto w = file->write_all(line); !w) return std::unexpected(w.error().message());
    if (auto s = file->sync(); !s) return std::unexpected(s.error().message());
    return {};
  }
};

}  // namespace

std::string idempotency_key(const gax_ir::Action& action, const std::optional<std::string>& tenant) {
  const std::string params = gax_json::write(gax_json::Value(to_object(action.parameters)));
  const std::string_view type = gax_ir::to_string(action.type);
  std::string key;
  key.reserve(params.size() + type.size() + 8 + (tenant ? tenant->size() : 0) + (action.tool ? action.tool->size() : 0));
  if (tenant) append_part(key, *tenant);
  key.push_back(':');
  key.push_back('"');
  key.append(type);  // the type names are plain identifiers: no escapes are needed
  key.push_back('"');
  key.push_back(':');
  if (action.tool) append_part(key, *action.tool);
  key.push_back(':');
  key.append(params);
  return key;
}

std::expected<ProposalIdentity, std::string> proposal_journal_identity(const gax_ir::ActionProposal& proposal) {
  ProposalIdentity id{gax_json::to_value(proposal), {}};
  auto text = gax_proto::canonical::canonical_json(id.value);
  if (!text) return std::unexpected(text.error().text);
  id.digest = gax_base::sha256_hex(*text);
  return id;
}

std::expected<std::string, std::string> proposal_digest(const gax_ir::ActionProposal& proposal) {
  auto digest = gax_proto::canonical::canonical_sha256(proposal);
  if (!digest) return std::unexpected(digest.error().text);
  return std::move(*digest);
}

std::expected<std::string, std::string> action_params_digest(const gax_ir::Action& action) {
  auto digest = gax_proto::canonical::canonical_sha256(action.parameters);
  if (!digest) return std::unexpected(std::string(kParamsNotCanonical));
  return std::move(*digest);
}

std::string idempotency_entry_line(std::string_view key, const gax_ir::ActionResult* result) {
  std::string line = "{\"key\":";
  line.append(gax_json::write(gax_json::Value(boost::json::string_view(key.data(), key.size()))));
  line.append(",\"result\":");
  if (result != nullptr) {
    line.append(gax_json::to_string(*result));
  } else {
    line.append("null");
  }
  line.append("}\n");
  return line;
}

std::shared_ptr<JournalLineSink> private_file_line_sink() { return std::make_shared<PrivateFileLineSink>(); }

IdempotencyJournal::IdempotencyJournal(std::optional<std::filesystem::path> path,
                                       std::shared_ptr<JournalLineSink> sink, Warn warn)
    : path_(std::move(path)),
      sink_(sink ? std::move(sink) : private_file_line_sink()),
      warn_(warn ? std::move(warn) : Warn(&log_warning)) {}

void IdempotencyJournal::set_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::optional<std::filesystem::path> IdempotencyJournal::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

namespace {
void write_entry(const std::filesystem::path& path, JournalLineSink& sink, const IdempotencyJournal::Warn& warn,
                 std::string_view key, const gax_ir::ActionResult* result) {
  const std::string line = idempotency_entry_line(key, result);
  if (auto ok = sink.append_line(path, line); !ok) warn(kJournalWriteFailed, path, ok.error());
}
}  // namespace

void IdempotencyJournal::record_blocking(std::string_view key, const gax_ir::ActionResult* result) const {
  const auto p = path();
  if (!p) return;
  write_entry(*p, *sink_, warn_, key, result);
}

gax_async::Task<void> IdempotencyJournal::record(std::string key, std::optional<gax_ir::ActionResult> result) const {
  auto p = path();
  if (!p) co_return;  // the common case costs no thread hop
  // The job holds its own copies: it finishes even when the awaiting task is abandoned.
  auto job = [p = std::move(*p), sink = sink_, warn = warn_, key = std::move(key), result = std::move(result)] {
    write_entry(p, *sink, warn, key, result ? &*result : nullptr);
  };
  auto write = gax_async::spawn_blocking(std::move(job));
  co_await std::move(write);
}

}  // namespace gax_engine
