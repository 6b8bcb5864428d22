// Handles of streaming and long-running tool calls: one entry per call holding its most recent
// chunks and how it ended, filled by one drain task per handle, with every stored chunk announced
// on a bounded broadcast.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gax_async/cancel.hpp"
#include "gax_async/channel.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_ir/tool_stream.hpp"

namespace gax_engine::tools {

using gax_ir::ToolStreamChunk;
using gax_ir::ToolStreamEvent;
using ChunkReceiver = std::shared_ptr<gax_async::Channel<ToolStreamChunk>>;

// Cancelled: the call's token was cancelled while it was running.
enum class HandleStatus : std::uint8_t { Running = 0, Completed = 1, Failed = 2, Cancelled = 3 };

inline constexpr std::size_t kMaxChunksPerHandle = 1024;
inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::chrono::seconds kFinishedHandleTtl{900};
inline constexpr std::string_view kStreamClosedError = "tool stream closed without a terminal chunk";

struct HandleEntry {
  std::string tool;
  std::string action_id;
  HandleStatus status = HandleStatus::Running;
  std::deque<ToolStreamChunk> chunks;  // the most recent, in arrival order
  std::uint64_t dropped = 0;           // removed from the front to keep the bound
  std::optional<gax_json::Value> result;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> completed_at;
  gax_async::CancellationToken cancel;
};

// Broadcast of events to any number of subscribers, each lagging by at most kEventCapacity events:
// a subscriber further behind loses the oldest ones. Events sent while nobody subscribes are discarded.
// In a forked child whose broadcast a thread of the parent held at the fork, subscribing and
// receiving throw gax_base::HeldAcrossFork at once; sending drops the event and dropping a
// subscription leaves the count alone, since neither may throw.
class ToolEventBroadcast {
 public:
  struct Lagged {
    std::uint64_t missed;
  };
  class Subscription {
   public:
    ~Subscription();
    // The next event, a report of events lost to lag (then reading goes on after them), or nothing yet.
    std::optional<std::variant<ToolStreamEvent, Lagged>> try_recv();

   private:
    friend class ToolEventBroadcast;
    explicit Subscription(std::shared_ptr<ToolEventBroadcast> owner, std::uint64_t next)
        : owner_(std::move(owner)), next_(next) {}
    std::shared_ptr<ToolEventBroadcast> owner_;
    std::uint64_t next_;
  };

  // False when nobody subscribes (the event is dropped).
  bool send(ToolStreamEvent event);
  static std::unique_ptr<Subscription> subscribe(const std::shared_ptr<ToolEventBroadcast>& self);

 private:
  gax_base::ForkAwareMutex mutex_;
  std::deque<ToolStreamEvent> buffer_;
  std::uint64_t first_seq_ = 0;  // sequence number of buffer_.front()
  std::size_t subscribers_ = 0;
};

class ToolHandleRegistry {
 public:
  using HandleMap = std::map<std::string, HandleEntry, std::less<>>;

  // Finished entries age by the monotonic time of `clock`.
  static std::shared_ptr<ToolHandleRegistry> create(std::shared_ptr<gax_base::Clock> clock);

  // A new Running entry (reaping expired ones first): its handle id and the call's cancellation token.
  gax_async::Task<std::pair<std::string, gax_async::CancellationToken>> register_handle(std::string tool,
                                                                                        std::string action_id);
  // Takes one chunk into its entry (a terminal chunk settles the status) and broadcasts it.
  gax_async::Task<void> push_chunk(std::string handle_id, ToolStreamChunk chunk);
  // The stream ended without a terminal chunk.
  gax_async::Task<void> mark_stream_closed(std::string handle_id);
  // The call was cancelled while running: it leaves Running, so it can be reaped.
  gax_async::Task<void> mark_cancelled(std::string handle_id);
  // A copy of one entry.
  gax_async::Task<std::optional<HandleEntry>> snapshot(std::string handle_id);

  // Removes entries that finished kFinishedHandleTtl or longer before `now`; call with the map locked.
  static void reap_expired(HandleMap& handles, std::chrono::steady_clock::time_point now);

  const std::shared_ptr<ToolEventBroadcast>& events() const { return events_; }

 private:
  explicit ToolHandleRegistry(std::shared_ptr<gax_base::Clock> clock) : clock_(std::move(clock)) {}
  const std::shared_ptr<gax_base::Clock> clock_;
  gax_async::Mutex mutex_;
  HandleMap handles_;
  std::shared_ptr<ToolEventBroadcast> events_ = std::make_shared<ToolEventBroadcast>();
};

// Starts the drain task of one handle on the shared runtime and returns at once. The task moves
// chunks into the entry until a terminal chunk, the end of the stream or cancellation, then closes
// the chunk channel so the tool's further sends fail.
void spawn_drain(std::shared_ptr<ToolHandleRegistry> registry, std::string handle_id, ChunkReceiver chunks,
                 gax_async::CancellationToken cancel);

// A fresh handle id: a version-4 UUID as 32 lower-case hex digits without hyphens.
std::string new_handle_id();

}  // namespace gax_engine::tools
