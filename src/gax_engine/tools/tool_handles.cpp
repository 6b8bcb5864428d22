/*
 * Keeps a record of long-running tool calls under handle ids and relays their output to
 * subscribers. A handle is registered first, then a drain task moves chunks from the tool's
 * channel into its entry until a terminal chunk, closure or cancellation, and callers read copies
 * through snapshots. Stored chunks also go to a bounded broadcast buffer, whose own lock is taken
 * while the registry's lock is held. An entry's status changes once, out of Running, and finished
 * entries are swept when a later handle is registered.
 */
#include "gax_engine/tools/internal/tool_handles.hpp"

#include <algorithm>

#include "gax_base/id.hpp"

namespace gax_engine::tools {

using gax_async::Task;

// If the lock is not obtained, the subscriber count is left as it was.
ToolEventBroadcast::Subscription::~Subscription() {
  auto lock = gax_base::lock_unless_inherited(owner_->mutex_);
  if (lock.owns_lock()) --owner_->subscribers_;
}

// Reads by sequence number: buffer_[0] carries number first_seq_, and next_ is the number this
// subscriber wants. An empty result means it has caught up, not that the broadcast has ended.
std::optional<std::variant<ToolStreamEvent, ToolEventBroadcast::Lagged>> ToolEventBroadcast::Subscription::try_recv() {
  std::lock_guard lock(owner_->mutex_);
  auto& o = *owner_;
  // Events this subscriber had not read were evicted. With next_ at 0 and first_seq_ at 45 it gets
  // Lagged{45} once, and the following call returns event 45.
  if (next_ < o.first_seq_) {
    const std::uint64_t missed = o.first_seq_ - next_;
    next_ = o.first_seq_;
    return Lagged{missed};
  }
  const std::uint64_t end = o.first_seq_ + o.buffer_.size();
  if (next_ >= end) return std::nullopt;
  // The event is copied out, since other subscribers may still have to read it from the buffer.
  return o.buffer_[static_cast<std::size_t>(next_++ - o.first_seq_)];
}

// Returns false when nothing was stored. With no subscribers the event takes no sequence number,
// so nobody later sees it as missed.
bool ToolEventBroadcast::send(ToolStreamEvent event) {
  // Sent by the drain task with the registry's lock held: a throw there would leave the tool's
  // channel open, and the tool waiting on it.
  auto lock = gax_base::lock_unless_inherited(mutex_);
  if (!lock.owns_lock() || subscribers_ == 0) return false;
  buffer_.push_back(std::move(event));
  // Eviction and the increment go together, which keeps first_seq_ plus the buffer size equal to
  // the number of the next event.
  if (buffer_.size() > kEventCapacity) {
    buffer_.pop_front();
    ++first_seq_;
  }
  return true;
}

// A new subscription starts past the events already buffered. Counting it and reading the end
// under one lock means no event can slip in between.
std::unique_ptr<ToolEventBroadcast::Subscription> ToolEventBroadcast::subscribe(
    const std::shared_ptr<ToolEventBroadcast>& self) {
  std::lock_guard lock(self->mutex_);
  ++self->subscribers_;
  return std::unique_ptr<Subscription>(new Subscription(self, self->first_seq_ + self->buffer_.size()));
}

// A UUID's 36 characters lose their four hyphens, leaving 32.
std::string new_handle_id() {
  std::string id = gax_base::uuid_v4();
  std::erase(id, '-');
  return id;
}

std::shared_ptr<ToolHandleRegistry> ToolHandleRegistry::create(std::shared_ptr<gax_base::Clock> clock) {
  return std::shared_ptr<ToolHandleRegistry>(new ToolHandleRegistry(std::move(clock)));
}

// The returned token is also stored in the entry, so both refer to the same cancellation.
Task<std::pair<std::string, gax_async::CancellationToken>> ToolHandleRegistry::register_handle(std::string tool,
                                                                                               std::string action_id) {
  std::string id = new_handle_id();
  gax_async::CancellationToken token;
  HandleEntry entry;
  entry.tool = std::move(tool);
  entry.action_id = std::move(action_id);
  entry.cancel = token;
  {
    auto guard = co_await mutex_.lock();
    // Expired entries go before the new one is added. A finished entry can therefore outlive its
    // time limit until the next registration.
    reap_expired(handles_, clock_->monotonic_now());
    handles_.insert_or_assign(id, std::move(entry));
  }
  co_return std::pair{std::move(id), std::move(token)};
}

// A chunk for an unknown handle is dropped without being broadcast. A chunk for a finished handle
// is still stored and sent, but no longer alters the outcome.
Task<void> ToolHandleRegistry::push_chunk(std::string handle_id, ToolStreamChunk chunk) {
  auto guard = co_await mutex_.lock();
  auto it = handles_.find(handle_id);
  if (it == handles_.end()) co_return;
  HandleEntry& e = it->second;
  // The first outcome wins: a Result that arrives after cancellation leaves the status Cancelled.
  if (e.status == HandleStatus::Running) {
    if (auto* err = std::get_if<ToolStreamChunk::Error>(&chunk.data)) {
      e.status = HandleStatus::Failed;
      e.error = err->message;
      e.completed_at = clock_->monotonic_now();
    } else if (auto* res = std::get_if<ToolStreamChunk::Result>(&chunk.data)) {
      e.status = HandleStatus::Completed;
      e.result = res->value;
      e.completed_at = clock_->monotonic_now();
    }
  }
  // The oldest chunk makes room for the new one, so the stored count plus dropped equals the
  // chunks pushed so far.
  if (e.chunks.size() >= kMaxChunksPerHandle) {
    e.chunks.pop_front();
    ++e.dropped;
  }
  // Copied here because the chunk is moved into the event below.
  e.chunks.push_back(chunk);
  // Sent under the map's lock so the channel's order is the order chunks entered their entries.
  events_->send(ToolStreamEvent{handle_id, std::move(chunk)});
}

Task<void> ToolHandleRegistry::mark_stream_closed(std::string handle_id) {
  auto guard = co_await mutex_.lock();
  auto it = handles_.find(handle_id);
  // A stream that closes after an outcome is normal, so the failure applies only while the entry
  // is Running.
  if (it == handles_.end() || it->second.status != HandleStatus::Running) co_return;
  it->second.status = HandleStatus::Failed;
  it->second.error = std::string(kStreamClosedError);
  it->second.completed_at = clock_->monotonic_now();
}

Task<void> ToolHandleRegistry::mark_cancelled(std::string handle_id) {
  auto guard = co_await mutex_.lock();
  auto it = handles_.find(handle_id);
  if (it == handles_.end() || it->second.status != HandleStatus::Running) co_return;
  it->second.status = HandleStatus::Cancelled;
  it->second.completed_at = clock_->monotonic_now();
}

Task<std::optional<HandleEntry>> ToolHandleRegistry::snapshot(std::string handle_id) {
  auto guard = co_await mutex_.lock();
  auto it = handles_.find(handle_id);
  if (it == handles_.end()) co_return std::nullopt;
  co_return it->second;
}

void ToolHandleRegistry::reap_expired(HandleMap& handles, std::chrono::steady_clock::time_point now) {
  std::erase_if(handles, [&](const auto& kv) {
    const auto& done = kv.second.completed_at;
    // The cast drops fractions of a second: an age of 899.999 s counts as 899 and stays under a
    // 900 s limit. Entries without a completion time are kept whatever their age.
    return done && std::chrono::duration_cast<std::chrono::seconds>(now - *done) >= kFinishedHandleTtl;
  });
}

namespace {

Task<void> drain_chunks(const std::shared_ptr<ToolHandleRegistry>& registry, const std::string& handle_id,
                        const ChunkReceiver& chunks, const gax_async::CancellationToken& cancel) {
  for (;;) {
    // Tested ahead of each receive, so a cancelled handle stops even when chunks are still queued.
    if (cancel.cancelled()) {
      co_await registry->mark_cancelled(handle_id);
      break;
    }
    auto next = co_await gax_async::until_cancelled(cancel, chunks->recv());
    // The outer empty value means cancellation came first; the inner one, tested next, means the
    // channel closed with nothing left to receive.
    if (!next) {
      co_await registry->mark_cancelled(handle_id);
      break;
    }
    if (!*next) {
      co_await registry->mark_stream_closed(handle_id);
      break;
    }
    // Read before the chunk is moved away in the next call.
    const bool terminal = (*next)->is_terminal();
    co_await registry->push_chunk(handle_id, std::move(**next));
    if (terminal) break;
  }
}

// Parameters are taken by value so that the coroutine's frame owns them. The references handed to
// drain_chunks stay valid while it is awaited.
Task<void> drain_task(std::shared_ptr<ToolHandleRegistry> registry, std::string handle_id, ChunkReceiver chunks,
                      gax_async::CancellationToken cancel) {
  try {
    co_await drain_chunks(registry, handle_id, chunks, cancel);
  } catch (const gax_base::HeldAcrossFork&) {
    // A forked child's registry whose lock a thread of the parent held: the entry cannot be
    // reached, and the channel is closed below so the tool's sends fail instead of waiting.
  }
  // Also runs after a terminal chunk or cancellation, so a tool that keeps sending sees its sends
  // fail.
  chunks->close();
}

}  // namespace

void spawn_drain(std::shared_ptr<ToolHandleRegistry> registry, std::string handle_id, ChunkReceiver chunks,
                 gax_async::CancellationToken cancel) {
  gax_async::spawn(drain_task(std::move(registry), std::move(handle_id), std::move(chunks), std::move(cancel)));
}

}  // namespace gax_engine::tools
