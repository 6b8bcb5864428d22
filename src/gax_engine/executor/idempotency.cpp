#include "gax_engine/executor/idempotency.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>
#include <utility>
#include "gax_base/log_format.hpp"

#include "gax_base/hash.hpp"
#include "gax_base/log.hpp"
#include "gax_proto/canonical.hpp"

namespace gax_engine::executor {
namespace {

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

void log_warning(std::string_view message, const std::filesystem::path& path, std::string_view error) {
  gax_base::logger(gax_base::log_target::engine_executor)
      ->warn("{} path=\"{}\" error=\"{}\"", message, path.string(), error);
}

gax_base::OsResult<> append_row(gax_base::FileEnv& env, const std::filesystem::path& path, std::string_view row) {
  // The journal's directory is the embedder's to make: a missing one is an error, not created.
  const auto parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    return std::unexpected(gax_base::OsError::from_errno(ENOENT));
  }
  auto file = env.open_journal(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->append_line(row); !r) return r;
  return file->sync_with_directory();
}

}  // namespace

std::string idempotency_key_for_tenant(const gax_ir::Action& action, const std::optional<std::string>& tenant) {
  gax_json::Object params;
  params.reserve(action.parameters.size());
  for (const auto& [k, v] : action.parameters) params[k] = v;
  const std::string params_text = gax_json::write(gax_json::Value(std::move(params)));
  const std::string_view type = gax_ir::to_string(action.type);
  std::string key;
  key.reserve(params_text.size() + type.size() + 8 + (tenant ? tenant->size() : 0) +
              (action.tool ? action.tool->size() : 0));
  if (tenant) append_part(key, *tenant);
  key.push_back(':');
  key.push_back('"');
  key.append(type);  // the type names are plain identifiers: nothing to escape
  key.push_back('"');
  key.push_back(':');
  if (action.tool) append_part(key, *action.tool);
  key.push_back(':');
  key.append(params_text);
  return key;
}

std::string idempotency_key(const gax_ir::Action& action, const std::optional<RuntimeScope>& scope) {
  static const std::optional<std::string>& kNoTenant = *new std::optional<std::string>();
  return idempotency_key_for_tenant(action, scope ? scope->tenant_id : kNoTenant);
}

namespace {

// The value of an action takes about 1.5 KB (every member spelled out). Blocks stay below the size
// the C allocator maps on its own: such a block would be mapped, faulted in and unmapped for every
// proposal, where heap blocks are reused.
constexpr std::size_t kArenaBytesPerAction = 1536;
constexpr std::size_t kArenaBlockMax = std::size_t{64} << 10;

// Storage of a proposal's JSON value: its strings, arrays and objects are carved from a few large
// blocks, given back all at once when the last value using them goes. The value goes into events
// that live as long as the log, and is copied (Boost.JSON copies a value into the storage of the
// one copied, so copies land here too), possibly from several threads at once: allocations take a
// lock, held for a pointer bump. Nothing is given back piecemeal: a copy dropped early stays in the
// blocks until the last value goes (copies are rare: one per accepted replan).
class ProposalArena final : public boost::json::memory_resource {
 public:
  explicit ProposalArena(std::size_t first_block) : next_block_(first_block) {}
  ~ProposalArena() override {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      ::operator delete(blocks_);
      blocks_ = next;
    }
  }
  ProposalArena(const ProposalArena&) = delete;
  ProposalArena& operator=(const ProposalArena&) = delete;

 private:
  struct alignas(alignof(std::max_align_t)) Block {
    Block* next;
  };

  void* do_allocate(std::size_t n, std::size_t align) override {
    while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    struct Release {
      std::atomic_flag& f;
      ~Release() { f.clear(std::memory_order_release); }
    } release{busy_};
    std::uintptr_t at = (cur_ + (align - 1)) & ~std::uintptr_t(align - 1);
    if (cur_ == 0 || at < cur_ || end_ - at < n || at > end_) {
      // A new block: twice the last up to the cap, and room for this request however aligned.
      if (n > (std::numeric_limits<std::size_t>::max() - sizeof(Block)) / 2 - align) throw std::bad_alloc();
      const std::size_t size = std::max(next_block_, sizeof(Block) + n + align);
      auto* b = static_cast<Block*>(::operator new(size));
      b->next = blocks_;
      blocks_ = b;
      cur_ = reinterpret_cast<std::uintptr_t>(b + 1);
      end_ = reinterpret_cast<std::uintptr_t>(b) + size;
      next_block_ = std::min(kArenaBlockMax, size * 2);
      at = (cur_ + (align - 1)) & ~std::uintptr_t(align - 1);
    }
    cur_ = at + n;
    return reinterpret_cast<void*>(at);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  Block* blocks_ = nullptr;
  std::uintptr_t cur_ = 0;
  std::uintptr_t end_ = 0;
  std::size_t next_block_;
};

// A proposal of a few actions makes a few dozen allocations: the usual storage serves it as well,
// without a block of its own.
constexpr std::size_t kArenaFromActions = 4;

}  // namespace

std::expected<ProposalIdentity, std::string> proposal_journal_identity(const gax_ir::ActionProposal& proposal) {
  // One node tree of the proposal gives both its JSON value and its canonical digest: the value is
  // what to_value builds from it, the digest what canonicalising that value gives.
  struct Job {
    ProposalIdentity id;
    std::expected<std::string, gax_proto::canonical::Error> digest;
    std::size_t first_block = 0;
  } job;
  if (proposal.actions.size() >= kArenaFromActions) {
    job.first_block = std::min(kArenaBlockMax, 2048 + proposal.actions.size() * kArenaBytesPerAction);
  }
  auto use = [](const gax_json::Node& root, void* ctx) {
    auto& j = *static_cast<Job*>(ctx);
    j.digest = gax_proto::canonical::detail::canonical_sha256_of_tree(root);
    if (!j.digest) return;
    gax_json::Value value(j.first_block != 0 ? boost::json::make_shared_resource<ProposalArena>(j.first_block)
                                             : boost::json::storage_ptr());
    // Moved, not assigned: assigning would copy the value out of its storage.
    if (!gax_json::detail::read_value_into(root, value)) j.id = ProposalIdentity(std::move(value), std::string());
  };
  gax_json::detail::with_written_tree(&gax_json::detail::write_any<gax_ir::ActionProposal>, &proposal, use, &job);
  if (!job.digest) return std::unexpected(std::move(job.digest.error().text));
  job.id.digest = std::move(*job.digest);
  return std::move(job.id);
}

std::expected<std::string, std::string> proposal_digest(const gax_ir::ActionProposal& proposal) {
  auto digest = gax_proto::canonical::canonical_sha256(proposal);
  if (!digest) return std::unexpected(digest.error().text);
  return std::move(*digest);
}

std::expected<std::string, std::string> try_action_params_digest(const gax_ir::Action& action) {
  auto digest = gax_proto::canonical::canonical_sha256(action.parameters);
  if (!digest) return std::unexpected(std::string(kParamsNotCanonical));
  return std::move(*digest);
}

std::string action_params_digest(const gax_ir::Action& action) {
  auto d = try_action_params_digest(action);
  return d ? std::move(*d) : std::move(d.error());
}

std::string idempotency_entry_row(std::string_view key, const gax_ir::ActionResult* result) {
  std::string row = "{\"key\":";
  row.append(gax_json::write(gax_json::Value(boost::json::string_view(key.data(), key.size()))));
  row.append(",\"result\":");
  if (result != nullptr) {
    row.append(gax_json::to_string(*result));
  } else {
    row.append("null");
  }
  row.push_back('}');
  return row;
}

void append_idempotency_entry(gax_base::FileEnv& env, const std::filesystem::path& path, std::string_view key,
                              const gax_ir::ActionResult* result, const JournalWarn& warn) {
  if (auto ok = append_row(env, path, idempotency_entry_row(key, result)); !ok) {
    const std::string error = ok.error().message();
    if (warn) {
      warn(kJournalWriteFailed, path, error);
    } else {
      log_warning(kJournalWriteFailed, path, error);
    }
  }
}

Task<void> journal_idempotency(const Runtime& rt, std::string key, std::optional<gax_ir::ActionResult> result) {
  std::optional<std::filesystem::path> path;
  {
    auto guard = rt.idempotency_journal.lock.try_read();
    if (guard) {
      path = rt.idempotency_journal.value;
    } else {
      auto g = co_await rt.idempotency_journal.lock.read();
      path = rt.idempotency_journal.value;
    }
  }
  if (!path) co_return;  // the common case costs no thread hop
  // The job holds its own copies; one append, so a cancelled wait lets it finish.
  auto job = [p = std::move(*path), key = std::move(key), result = std::move(result)](std::stop_token) {
    append_idempotency_entry(*gax_base::FileEnv::real(), p, key, result ? &*result : nullptr);
  };
  auto write = gax_async::spawn_blocking(std::move(job));
  co_await std::move(write);
}

// ----- The idempotency map -----------------------------------------------------------------------

IdempotencyMap::IdempotencyMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

const gax_ir::ActionResult* IdempotencyMap::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.result;
}

void IdempotencyMap::insert_or_assign(std::string key, gax_ir::ActionResult result) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.result = std::move(result);
    order_.splice(order_.end(), order_, it->second.order);
    return;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  auto pos = order_.insert(order_.end(), key);
  entries_.emplace(std::move(key), Slot{std::move(result), pos});
}

bool IdempotencyMap::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  order_.erase(it->second.order);
  entries_.erase(it);
  return true;
}

}  // namespace gax_engine::executor
