// The browser-session slot of a runtime object: at most one browser session,
// behind an asynchronous lock with one permit. Browser sessions are opened
// by the browser entry points; a runtime closes its slot when it is closed.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"

namespace gax_runtime {

// What a slot needs of a live browser session.
class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  // Shuts the browser down: nothing, or the browser's error text.
  virtual gax_async::Task<std::expected<void, std::string>> shutdown() = 0;
};

class BrowserSessionSlot {
 public:
  // Puts `session` in the slot; a session already there is returned to the
  // caller, which shuts it down.
  gax_async::Task<std::unique_ptr<BrowserSession>> replace(std::unique_ptr<BrowserSession> session) {
    auto guard = co_await lock_.lock();
    std::swap(session_, session);
    co_return session;
  }

  // Takes the session out and shuts it down; an empty slot returns at once.
  gax_async::Task<std::expected<void, std::string>> close() {
    std::unique_ptr<BrowserSession> taken;
    {
      auto guard = co_await lock_.lock();
      taken = std::move(session_);
    }
    if (!taken) co_return std::expected<void, std::string>();
    co_return co_await taken->shutdown();
  }

 private:
  gax_async::Mutex lock_;
  std::unique_ptr<BrowserSession> session_;
};

}  // namespace gax_runtime
