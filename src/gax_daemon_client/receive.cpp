#include "gax_daemon_client/internal/client_state.hpp"

#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {

namespace proto = gax_proto::daemon;

// ---------------------------------------------------------------------------------------------
// Receive loop

namespace {

// `t` cut to at most `max` bytes at a UTF-8 boundary, marked when cut.
std::string cut_text(std::string_view t, std::size_t max) {
  if (t.size() <= max) return std::string(t);
  return std::string(t.substr(0, gax_base::floor_char_boundary(t, max))) + "…";
}

std::string_view panic_text(std::exception_ptr e) {
  static thread_local std::string keep;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    keep = ex.what();
    return keep;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

// One of a handler's running places, taken when its request is read and
// given back as its answer is handed over to be sent, or with the task that
// was to answer it when that task is dropped unrun.
class RunningPlace {
 public:
  // Empty when the handler already serves `cap` requests.
  static RunningPlace take(std::shared_ptr<const Maps::Served> s, std::size_t cap) {
    if (s->running.fetch_add(1, std::memory_order_acq_rel) >= cap) {
      s->running.fetch_sub(1, std::memory_order_acq_rel);
      return RunningPlace(nullptr);
    }
    return RunningPlace(std::move(s));
  }
  RunningPlace(RunningPlace&& o) noexcept : served_(std::move(o.served_)) {}
  RunningPlace& operator=(RunningPlace&&) = delete;
  ~RunningPlace() { give_back(); }
  // Lets go of the place and of the handler (which may have been replaced since).
  void give_back() {
    if (auto s = std::move(served_)) s->running.fetch_sub(1, std::memory_order_acq_rel);
  }
  explicit operator bool() const { return served_ != nullptr; }
  const Maps::Served& handler() const { return *served_; }

 private:
  explicit RunningPlace(std::shared_ptr<const Maps::Served> s) : served_(std::move(s)) {}
  std::shared_ptr<const Maps::Served> served_;
};

Task<void> serve_request(Json id, Json params, RunningPlace place, std::shared_ptr<Connection> conn) {
  std::string frame;
  try {
    RequestResult r = co_await place.handler().fn(std::move(params));
    if (r && !all_utf8(*r)) {
      frame = error_frame(id, proto::kErrorHandlerFailed, "handler result holds text that is not valid UTF-8", nullptr);
    } else if (r) {
      frame = result_frame(id, *r);
    } else {
      Json data = boost::json::object{{"terminal", true}};
      frame = error_frame(id, proto::kErrorHandlerFailed, r.error().message, r.error().terminal ? &data : nullptr);
    }
  } catch (...) {
    // A failing handler is still answered, so the daemon never waits for nothing.
    frame = error_frame(id, proto::kErrorHandlerFailed, panic_text(std::current_exception()), nullptr);
  }
  // Given back before the answer can reach the daemon, not with this task's frame, which a worker
  // preempted here unwinds only later: a request the daemon sends once it has the answer finds the
  // place free, and a handler replaced meanwhile (with what it holds: a queue and its thread) is let
  // go of by the time its last answer is read.
  place.give_back();
  Connection::send(conn, OutFrame{std::move(frame)});
}

// The replies of one burst of frames read together. A reply for a call
// waiting on the connection's own executor lands at once; the others are
// handed to their executors together when the burst ends, one hand-off per
// executor instead of a wake-up per reply.
class ReplyBatch {
 public:
  explicit ReplyBatch(asio::any_io_executor home) : home_(std::move(home)) {}
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;
  ~ReplyBatch() { flush(); }

  void add(std::shared_ptr<ReplySlot> slot, Reply r) {
    if (same_executor(slot->ex, home_)) return ReplySlot::complete(slot, ReplySlot::State::replied, std::move(r));
    for (auto& g : groups_)
      if (g.ex == slot->ex) {
        g.items.emplace_back(std::move(slot), std::move(r));
        return;
      }
    groups_.push_back(Group{slot->ex, {}});
    groups_.back().items.emplace_back(std::move(slot), std::move(r));
  }

  void flush() {
    for (auto& g : groups_) {
      auto land = [items = std::move(g.items)]() mutable {
        for (auto& [slot, r] : items) ReplySlot::complete(slot, ReplySlot::State::replied, std::move(r));
      };
      asio::post(g.ex, std::move(land));
    }
    groups_.clear();
  }

 private:
  struct Group {
    asio::any_io_executor ex;
    std::vector<std::pair<std::shared_ptr<ReplySlot>, Reply>> items;
  };
  asio::any_io_executor home_;
  std::vector<Group> groups_;
};

void complete_reply(Maps& maps, std::uint64_t id, IncomingFrame& f, ReplyBatch& batch) {
  auto slot = maps.take(id);
  if (!slot) {
    proxy_log()->debug("no pending request for response (likely timed out) id={}", id);
    return;
  }
  if (f.error) return batch.add(std::move(slot), Reply(std::unexpect, std::move(*f.error)));
  if (f.mended && slot->refuse_mended)
    return ReplySlot::complete(slot, ReplySlot::State::unreadable, std::nullopt,
                               "its result holds lone surrogate escapes or bytes that are not UTF-8, and "
                               "this call takes no mended text");
  batch.add(std::move(slot), Reply(f.result ? std::move(*f.result) : Json(nullptr)));
}

// A frame that cannot be read even from its mended text: when it certainly answers a waiting call
// (frame_address), that call fails now instead of idling out its read time-out. Anything else is
// dropped. True when a call took it.
bool fail_unreadable_reply(Maps& maps, const std::optional<FrameAddress>& to, const std::string& why) {
  if (!to || to->request) return false;
  auto slot = maps.take(to->id);
  if (!slot) return false;
  ReplySlot::complete(slot, ReplySlot::State::unreadable, std::nullopt, why);
  return true;
}

}  // namespace

Task<void> recv_loop(std::shared_ptr<Connection> conn, std::shared_ptr<Maps> maps) {
  auto& log = *proxy_log();
  ReplyBatch batch(conn->ex);
  for (;;) {
    // Replies already read are delivered before the loop may wait.
    if (!conn->transport->message_ready()) batch.flush();
    ReadResult msg = co_await conn->transport->read();
    if (conn->aborted) {
      conn->finished = true;
      co_return;
    }
    using K = ReadResult::Kind;
    if (msg.kind == K::eof) break;
    if (msg.kind == K::closed) {
      log.info("daemon closed connection url={}", conn->url);
      break;
    }
    if (msg.kind == K::error || msg.kind == K::timeout) {
      log.warn("recv loop read error; closing url={} error={}", conn->url, text::escape_for_display(msg.error));
      break;
    }
    if (msg.kind == K::too_large) {
      if (msg.closing) {
        // The WebSocket closed the connection: every call on it is told why.
        const std::string why = "was not read: a daemon message in fragments went past the client's limit of " +
                                std::to_string(msg.limit) + " bytes and closed the connection";
        log.warn("a message in fragments past the limit closed the connection url={} limit={}", conn->url, msg.limit);
        batch.flush();
        conn->finished = true;
        maps->fail_all_pending(ReplySlot::State::too_large, why);
        break;
      }
      const std::string why = "is " + std::to_string(msg.size) + " bytes, past the client's limit of " +
                              std::to_string(msg.limit) + " bytes; it was read past and dropped";
      if (msg.to && !msg.to->request) {
        if (auto slot = maps->take(msg.to->id)) {
          log.warn("reply past the limit; its call fails id={} size={} limit={}", msg.to->id, msg.size, msg.limit);
          ReplySlot::complete(slot, ReplySlot::State::too_large, std::nullopt, why);
          continue;
        }
      } else if (msg.to) {
        log.warn("request past the limit; answered with an error id={} size={} limit={}", msg.to->id, msg.size,
                 msg.limit);
        Connection::enqueue(
            conn, OutFrame{error_frame(Json(msg.to->id), proto::kErrorHandlerFailed, "request " + why, nullptr)});
        continue;
      }
      g_dropped_frames.fetch_add(1, std::memory_order_relaxed);
      log.warn("message past the limit names no waiting call; dropped size={} limit={}", msg.size, msg.limit);
      continue;
    }
    if (msg.kind == K::binary) {
      log.debug("skipping binary frame len={}", msg.data.size());
      continue;
    }
    auto parsed = parse_incoming_frame(msg.data);
    if (!parsed) {
      // No part of the frame is quoted, here or in the call's error: it may carry a secret.
      const auto to = frame_address(msg.data);
      if (fail_unreadable_reply(*maps, to, parsed.error())) {
        log.warn("parse incoming frame failed; its call fails id={} size={} error={}", to->id, msg.data.size(),
                 parsed.error());
      } else if (to && to->request) {
        // The daemon waits for an answer to its request: it gets one now, not after its time-out.
        log.warn("parse incoming request failed; answered with an error id={} size={} error={}", to->id,
                 msg.data.size(), parsed.error());
        Connection::enqueue(conn, OutFrame{error_frame(Json(to->id), kUnreadableReplyCode,
                                                       "request could not be read: " + parsed.error(), nullptr)});
      } else {
        g_dropped_frames.fetch_add(1, std::memory_order_relaxed);
        log.warn("parse incoming frame failed; dropped size={} error={}", msg.data.size(), parsed.error());
      }
      continue;
    }
    IncomingFrame& f = *parsed;
    if (f.method && f.id) {
      std::shared_ptr<const Maps::Served> h;
      // In a forked child, a thread of the parent may have held the table's lock at the fork: the
      // daemon is answered at once, with the fork's text, instead of the loop waiting for ever.
      std::optional<std::string> forked;
      try {
        std::lock_guard lk(maps->request_mu);
        if (auto it = maps->request_handlers.find(*f.method); it != maps->request_handlers.end()) h = it->second;
      } catch (const gax_base::HeldAcrossFork& e) {
        forked = e.what();
      }
      if (forked) {
        Connection::enqueue(conn, OutFrame{error_frame(*f.id, proto::kErrorHandlerFailed, *forked, nullptr)});
      } else if (h) {
        const std::size_t cap = g_max_running_handlers.load(std::memory_order_relaxed);
        auto place = RunningPlace::take(std::move(h), cap);
        if (!place) {
          std::string frame =
              error_frame(*f.id, proto::kErrorHandlerFailed,
                          "request handler for `" + cut_text(*f.method, g_max_echoed.load()) + "` is busy (" +
                              std::to_string(cap) + " requests running); try again later",
                          nullptr);
          Connection::enqueue(conn, OutFrame{std::move(frame)});
          continue;
        }
        Json params = f.params ? std::move(*f.params) : Json(nullptr);
        // On the shared runtime a handler runs on another worker, so a slow
        // one never holds up the replies this task reads.
        auto task = serve_request(std::move(*f.id), std::move(params), std::move(place), conn);
        if (gax_async::is_runtime_executor(conn->ex))
          gax_async::spawn(std::move(task));
        else
          asio::co_spawn(conn->ex, std::move(task), asio::detached);
      } else {
        std::string frame = error_frame(
            *f.id, proto::kErrorMethodNotFound,
            "no handler registered on FFI client for `" + cut_text(*f.method, g_max_echoed.load()) + "`", nullptr);
        Connection::enqueue(conn, OutFrame{std::move(frame)});
      }
      continue;
    }
    if (f.method && *f.method == proto::kMethodProgress) {
      if (!f.params || !f.params->is_object()) continue;
      const auto* idv = f.params->get_object().if_contains("id");
      auto id = idv ? numeric_id(*idv) : std::nullopt;
      if (!id) continue;
      if (auto slot = maps->find(*id)) slot->ping();
      continue;
    }
    if (f.method) {
      std::shared_ptr<const Maps::Notified> h;
      try {
        std::lock_guard lk(maps->notification_mu);
        if (auto it = maps->notification_handlers.find(*f.method); it != maps->notification_handlers.end())
          h = it->second;
      } catch (const gax_base::HeldAcrossFork& e) {
        log.warn("dropping a notification: its handlers cannot be read here method={} error={}",
                 text::escape_for_display(*f.method), e.what());
        continue;
      }
      if (!h) {
        log.debug("no notification handler registered; dropping method={}", text::escape_for_display(*f.method));
        continue;
      }
      Json params = f.params ? std::move(*f.params) : Json(nullptr);
      std::exception_ptr failed;
      if (h->async) {
        // Awaited: a full consumer holds this loop (and so the daemon) back.
        batch.flush();
        try {
          co_await h->async(std::move(params));
        } catch (...) {
          failed = std::current_exception();
        }
      } else {
        try {
          h->sync(std::move(params));
        } catch (...) {
          failed = std::current_exception();
        }
      }
      if (failed)
        log.error("notification handler panicked; recv loop continues method={} panic={}",
                  text::escape_for_display(*f.method), panic_text(failed));
      continue;
    }
    auto id = f.id ? numeric_id(*f.id) : std::nullopt;
    if (!id) {
      log.warn("response with non-numeric id; ignoring");
      continue;
    }
    complete_reply(*maps, *id, f, batch);
  }
  // Replies read before the end still count as replies.
  batch.flush();
  // Marked finished first, so a call that registers after the sweep below
  // sees the dead connection instead of waiting on it.
  conn->finished = true;
  if (auto dropped = maps->fail_all_pending())
    log.warn("recv loop ended with pending requests; dropping waiters url={} count={}", conn->url, dropped);
  conn->transport->close_now();
}

}  // namespace gax_daemon_client
