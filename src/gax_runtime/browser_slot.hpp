// The browser-session slot of a runtime object: at most one browser session,
// behind an asynchronous lock with one permit. The first browse script of the
// runtime launches the session; later scripts reuse it until the slot is
// closed. A runtime closes its slot when it is closed.
//
// A session belongs to the process that opened it. A forked child that
// inherits the runtime finds the slot empty: the parent's session (its
// DevTools connection, whose reader has no thread here, and its Chromium) is
// left as it is, never used, closed or destroyed here, and the child's first
// script launches a browser of its own. The lock goes with the session, so a
// lock the parent held at the fork holds nothing up in the child.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_browser/session.hpp"

namespace gax_runtime {

class BrowserSessionSlot {
 public:
  using Session = gax_browser::session::BrowserSession;

  BrowserSessionSlot() = default;
  BrowserSessionSlot(const BrowserSessionSlot&) = delete;
  BrowserSessionSlot& operator=(const BrowserSessionSlot&) = delete;
  ~BrowserSessionSlot() {
    Held* h = held_.load(std::memory_order_acquire);
    // One inherited from the parent is the parent's: left behind, as the fork left it.
    if (h && h->generation == gax_async::process_generation()) delete h;
  }

  // The session in the slot, launched with `options` when the slot is empty (the options of a
  // call that finds a session are ignored). A session whose browser has exited is closed and a
  // new one launched in its place. The launch's failure text leaves the slot empty.
  gax_async::Task<std::expected<std::shared_ptr<Session>, std::string>> get_or_launch(
      gax_browser::chromium::LaunchOptions options, gax_browser::session::SessionConfig config) {
    Held& h = current();
    auto guard = co_await h.lock.lock();
    bool healthy = true;
    if (h.session) healthy = co_await h.session->healthy();
    if (h.session && !healthy) {
      std::shared_ptr<Session> dead = std::move(h.session);
      (void)co_await dead->close();
    }
    if (!h.session) {
      auto launched = co_await Session::launch(std::move(options), std::move(config));
      if (!launched) co_return std::unexpected(std::move(launched.error()));
      h.session = std::move(*launched);
    }
    co_return h.session;
  }

  // Takes the session out and closes it: true when there was one, or the close's failure text.
  gax_async::Task<std::expected<bool, std::string>> close_session() {
    std::shared_ptr<Session> taken;
    {
      Held& h = current();
      auto guard = co_await h.lock.lock();
      taken = std::move(h.session);
    }
    if (!taken) co_return false;
    auto closed = co_await taken->close();
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return true;
  }

  // As close_session, without the answer.
  gax_async::Task<std::expected<void, std::string>> close() {
    auto r = co_await close_session();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, std::string>();
  }

 private:
  // The slot's state in one process: made by the first use in it.
  struct Held {
    unsigned generation = gax_async::process_generation();
    gax_async::Mutex lock;
    std::shared_ptr<Session> session;
  };

  // This process's state. No lock is taken to find it (a lock could have been held by another
  // thread of the parent at the fork); the parent's is left untouched and never freed here.
  Held& current() {
    const unsigned generation = gax_async::process_generation();
    Held* h = held_.load(std::memory_order_acquire);
    while (!h || h->generation != generation) {
      auto* made = new Held;
      if (held_.compare_exchange_strong(h, made, std::memory_order_acq_rel)) return *made;
      delete made;  // another thread of this process made one first: `h` is now that one
    }
    return *h;
  }

  std::atomic<Held*> held_{nullptr};
};

}  // namespace gax_runtime
