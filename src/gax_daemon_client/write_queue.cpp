#include "gax_daemon_client/internal/client_state.hpp"

namespace gax_daemon_client {

void Connection::refuse_full(const std::shared_ptr<Connection>& c, OutFrame& f, std::size_t cap) {
  if (f.slot)
    ReplySlot::complete(
        f.slot, ReplySlot::State::send_failed, std::nullopt,
        "the queue of frames to the daemon is full (" + std::to_string(cap) + " bytes); the daemon is not reading");
  else
    proxy_log()->warn("dropping a reply to the daemon: the queue of frames to it is full url={} bytes={}", c->url,
                      f.text.size());
}

bool Connection::admit_locked(const std::shared_ptr<Connection>& c, OutFrame& f, std::size_t cap) {
  if (!f.close && c->queued_bytes.load(std::memory_order_relaxed) + c->inbox_bytes + f.text.size() > cap) return false;
  c->inbox_bytes += f.text.size();
  c->inbox.push_back(std::move(f));
  return true;
}

std::vector<OutFrame> Connection::take_inbox_locked(const std::shared_ptr<Connection>& c) {
  std::vector<OutFrame> batch;
  batch.swap(c->inbox);
  c->inbox_bytes = 0;
  c->drain_posted = false;
  return batch;
}

void Connection::enqueue(const std::shared_ptr<Connection>& c, OutFrame f) {
  const std::size_t cap = g_max_queued.load(std::memory_order_relaxed);
  if (!f.close && c->queued_bytes + f.text.size() > cap) return refuse_full(c, f, cap);
  c->queued_bytes += f.text.size();
  c->outq.push_back(std::move(f));
  if (c->writing) return;
  c->writing = true;
  c->queue_busy.store(true, std::memory_order_relaxed);
  asio::co_spawn(c->ex, write_all(c), asio::detached);
}

bool Connection::hand_over(const std::shared_ptr<Connection>& c, OutFrame& f) {
  const std::size_t cap = g_max_queued.load(std::memory_order_relaxed);
  std::unique_lock lk(c->inbox_mu);
  if (!admit_locked(c, f, cap)) {
    lk.unlock();
    refuse_full(c, f, cap);
    return false;
  }
  if (c->drain_posted) return false;
  c->drain_posted = true;
  c->queue_busy.store(true, std::memory_order_relaxed);
  return true;
}

void Connection::send(const std::shared_ptr<Connection>& c, OutFrame f) {
  if (!hand_over(c, f)) return;
  asio::post(c->ex, [c] {
    std::vector<OutFrame> batch;
    {
      std::lock_guard lk(c->inbox_mu);
      batch = take_inbox_locked(c);
    }
    for (auto& f : batch) enqueue(c, std::move(f));
    std::lock_guard lk(c->inbox_mu);
    if (!c->writing && !c->drain_posted) c->queue_busy.store(false, std::memory_order_relaxed);
  });
}

void Connection::send_here(const std::shared_ptr<Connection>& c, OutFrame f, const asio::any_io_executor& here) {
  if (!hand_over(c, f)) return;
  asio::post(here, [c] { flush_inbox_here(c); });
}

bool Connection::write_here(const std::shared_ptr<Connection>& c, std::string_view frame,
                            const std::shared_ptr<ReplySlot>& slot) {
  // Larger frames take the writer, whose runs bound the bytes in flight.
  constexpr std::size_t kMaxHere = std::size_t{64} << 10;
  if (frame.size() > kMaxHere || c->queue_busy.load(std::memory_order_relaxed)) return false;
  std::string err;
  switch (c->transport->try_write_now(frame, err)) {
    case Transport::Direct::sent: return true;
    case Transport::Direct::not_taken: return false;
    case Transport::Direct::failed:
      ReplySlot::complete(slot, ReplySlot::State::send_failed, std::nullopt, std::move(err));
      return true;
    case Transport::Direct::owed: asio::co_spawn(c->ex, flush_owed(c), asio::detached); return true;
  }
  return false;
}

void Connection::flush_inbox_here(const std::shared_ptr<Connection>& c) {
  constexpr std::size_t kMaxFrame = std::size_t{64} << 10;
  constexpr std::size_t kMaxRun = std::size_t{1} << 20;
  std::vector<OutFrame> batch;
  {
    std::lock_guard lk(c->inbox_mu);
    batch = take_inbox_locked(c);
  }
  bool direct = c->handing_over.load(std::memory_order_acquire) == 0;
  std::size_t bytes = 0;
  for (const auto& f : batch) {
    if (!direct) break;
    // Frames whose writing someone waits to hear of, close frames and large ones take the writer.
    direct = !f.close && !f.report_sent && f.text.size() <= kMaxFrame;
    bytes += f.text.size();
  }
  if (direct && bytes <= kMaxRun && !batch.empty()) {
    thread_local std::string wire;
    wire.clear();
    for (const auto& f : batch) append_client_text_frame(wire, f.text, next_mask_key());
    std::string err;
    switch (c->transport->try_write_frames(wire, err)) {
      case Transport::Direct::sent: settle_busy(c); return;
      case Transport::Direct::owed:
        asio::co_spawn(c->ex, flush_owed(c), asio::detached);
        settle_busy(c);
        return;
      case Transport::Direct::failed:
        for (auto& f : batch)
          if (f.slot) ReplySlot::complete(f.slot, ReplySlot::State::send_failed, std::nullopt, err);
        settle_busy(c);
        return;
      case Transport::Direct::not_taken: break;
    }
  }
  if (batch.empty()) return settle_busy(c);
  c->handing_over.fetch_add(1, std::memory_order_acq_rel);
  asio::post(c->ex, [c, batch = std::move(batch)]() mutable {
    for (auto& f : batch) enqueue(c, std::move(f));
    c->handing_over.fetch_sub(1, std::memory_order_acq_rel);
    settle_busy(c);
  });
}

void Connection::settle_busy(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(c->inbox_mu);
  if (!c->drain_posted && c->inbox.empty() && !c->writing.load() && c->handing_over.load() == 0)
    c->queue_busy.store(false, std::memory_order_relaxed);
}

void Connection::abort(const std::shared_ptr<Connection>& c) {
  c->aborted = true;
  asio::post(c->ex, [c] { c->transport->close_now(); });
}

void Connection::arm(const std::shared_ptr<Connection>& c, const std::shared_ptr<WriteWatch>& w) {
  w->armed = true;
  w->timer.expires_at(w->deadline);
  w->timer.async_wait([c, w](boost::system::error_code ec) {
    w->armed = false;
    if (ec || !w->busy) return;
    if (Clock::now() < w->deadline) {
      arm(c, w);  // a later frame, which has time left
      return;
    }
    w->expired = true;
    proxy_log()->warn("write to the daemon timed out; closing the connection url={}", c->url);
    c->transport->close_now();
  });
}

Task<void> Connection::flush_owed(std::shared_ptr<Connection> c) {
  auto watch = std::make_shared<WriteWatch>(c->ex);
  watch->deadline = Clock::now() + std::chrono::milliseconds(g_write_limit_ms.load(std::memory_order_relaxed));
  watch->busy = true;
  arm(c, watch);
  auto err = co_await c->transport->flush_owed();
  watch->busy = false;
  if (watch->armed) watch->timer.cancel();
  if (err) proxy_log()->warn("write to the daemon failed url={} error={}", c->url, text::escape_for_display(*err));
}

Task<void> Connection::write_all(std::shared_ptr<Connection> c) {
  constexpr std::size_t kBatch = 64;  // frames in one run at most, so a steady stream still leaves promptly
  // Bytes in one run at most (past the first frame): a run is copied once
  // on its way out, which large frames need not pay.
  constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  auto watch = std::make_shared<WriteWatch>(c->ex);
  std::vector<OutFrame> run;
  std::vector<std::string> texts;
  while (!c->outq.empty()) {
    run.clear();
    texts.clear();
    // A close frame goes alone; other frames in runs.
    if (c->outq.front().close) {
      run.push_back(std::move(c->outq.front()));
      c->outq.pop_front();
    } else {
      std::size_t bytes = 0;
      while (!c->outq.empty() && !c->outq.front().close && run.size() < kBatch &&
             (run.empty() || bytes + c->outq.front().text.size() <= kBatchBytes)) {
        bytes += c->outq.front().text.size();
        run.push_back(std::move(c->outq.front()));
        c->outq.pop_front();
      }
    }
    std::optional<std::string> err;
    std::size_t size = 0;
    for (auto& f : run) {
      size += f.text.size();
      if (!f.close) texts.push_back(std::move(f.text));
    }
    // A write the daemon does not take within the limit closes the socket:
    // the write fails, and so does every call waiting on this connection.
    const auto time_limit = std::chrono::milliseconds(g_write_limit_ms.load(std::memory_order_relaxed));
    watch->deadline = Clock::now() + time_limit;
    watch->busy = true;
    watch->expired = false;
    if (!watch->armed) arm(c, watch);
    try {
      if (run.front().close)
        co_await c->transport->close_gracefully();
      else if (texts.size() == 1)
        err = co_await c->transport->write_text(std::move(texts.front()));
      else
        err = co_await c->transport->write_texts(texts);
    } catch (const std::exception& e) {
      err = e.what();
    }
    watch->busy = false;
    c->queued_bytes -= size;
    if (err && watch->expired) err = "write timed out after " + std::to_string(time_limit.count()) + "ms";
    for (auto& f : run) {
      if (!f.slot) continue;
      if (err)
        ReplySlot::complete(f.slot, ReplySlot::State::send_failed, std::nullopt, *err);
      else if (f.report_sent)
        ReplySlot::complete(f.slot, ReplySlot::State::sent);
    }
  }
  if (watch->armed) watch->timer.cancel();
  c->writing = false;
  std::lock_guard lk(c->inbox_mu);
  if (!c->drain_posted && c->handing_over.load() == 0) c->queue_busy.store(false, std::memory_order_relaxed);
}

}  // namespace gax_daemon_client
