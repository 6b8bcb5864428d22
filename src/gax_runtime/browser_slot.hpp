// The browser-session slot of a runtime object: at most one browser session,
// behind an asynchronous lock with one permit. The first browse script of the
// runtime launches the session; later scripts reuse it until the slot is
// closed. A runtime closes its slot when it is closed.
#pragma once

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

  // The session in the slot, launched with `options` when the slot is empty (the options of a
  // call that finds a session are ignored). A session whose browser has exited is closed and a
  // new one launched in its place. The launch's failure text leaves the slot empty.
  gax_async::Task<std::expected<std::shared_ptr<Session>, std::string>> get_or_launch(
      gax_browser::chromium::LaunchOptions options, gax_browser::session::SessionConfig config) {
    auto guard = co_await lock_.lock();
    bool healthy = true;
    if (session_) healthy = co_await session_->healthy();
    if (session_ && !healthy) {
      std::shared_ptr<Session> dead = std::move(session_);
      (void)co_await dead->close();
    }
    if (!session_) {
      auto launched = co_await Session::launch(std::move(options), std::move(config));
      if (!launched) co_return std::unexpected(std::move(launched.error()));
      session_ = std::move(*launched);
    }
    co_return session_;
  }

  // Takes the session out and closes it: true when there was one, or the close's failure text.
  gax_async::Task<std::expected<bool, std::string>> close_session() {
    std::shared_ptr<Session> taken;
    {
      auto guard = co_await lock_.lock();
      taken = std::move(session_);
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
  gax_async::Mutex lock_;
  std::shared_ptr<Session> session_;
};

}  // namespace gax_runtime
