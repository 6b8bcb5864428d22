#include "gax_auth/single_flight.hpp"

#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"

namespace gax_auth {
namespace {

void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

std::uint64_t saturating_fetch_increment(std::atomic<std::uint64_t>& a) {
  std::uint64_t cur = a.load();
  for (;;) {
    std::uint64_t next = cur == UINT64_MAX ? cur : cur + 1;
    if (a.compare_exchange_weak(cur, next)) return next;
  }
}

std::string cooldown_reason(CredentialReadErrorKind kind) {
  switch (kind) {
    case CredentialReadErrorKind::Denied: return "access was denied";
    case CredentialReadErrorKind::Cancelled: return "access was cancelled";
    case CredentialReadErrorKind::TimedOut: return "the credential helper timed out";
    case CredentialReadErrorKind::Unreadable: return "the credential store was unreadable";
    case CredentialReadErrorKind::CoolingDown: break;
  }
  return "a previous credential read failed";
}

CredentialReadPhase phase_of(const CredentialReadMode& mode, const CredentialReadResult& r) {
  if (!r) {
    switch (r.error().kind) {
      case CredentialReadErrorKind::Denied: return CredentialReadPhase::Refused;
      case CredentialReadErrorKind::Cancelled: return CredentialReadPhase::PromptCancelled;
      case CredentialReadErrorKind::TimedOut: return CredentialReadPhase::PromptTimedOut;
      default: return CredentialReadPhase::ReadUnavailable;
    }
  }
  if (r->kind == CredentialReadCompletion::Kind::Resolved) return CredentialReadPhase::Completed;
  return mode.kind == CredentialReadMode::Kind::AfterRejection ? CredentialReadPhase::Completed
                                                               : CredentialReadPhase::NoCredential;
}

// One read, shared by every request that joins it.
struct Flight {
  std::uint64_t id = 0;
  CredentialReadMode mode;
  std::atomic<std::uint64_t> force_generation{0};
  std::atomic<std::uint64_t> rejection_generation{0};
  gax_async::Event done;
  gax_base::ForkAwareMutex mu;
  std::optional<CredentialReadResult> result;
  // The process whose task runs the read: a forked child has no such task for its parent's flight.
  const std::uint64_t generation = gax_base::fork_generation();

  // Whether a flight of the parent process had ended at the fork: one still running then never
  // ends in this process, and one whose lock the parent's task held was still publishing.
  bool ended_before_fork() noexcept {
    auto lock = gax_base::lock_unless_inherited(mu);
    return lock.owns_lock() && result.has_value();
  }

  std::optional<CredentialReadResult> terminal_result() {
    std::lock_guard lock(mu);
    return result;
  }
  void publish_terminal(CredentialReadResult r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
    }
    done.set();
  }
};

}  // namespace

struct CredentialReadCoordinator::Inner {
  std::shared_ptr<CredentialReader> reader;
  std::shared_ptr<gax_base::Clock> clock;
  std::atomic<std::uint64_t> force_generation{0};
  std::atomic<std::uint64_t> rejection_generation{0};
  std::atomic<std::size_t> waiting{0};

  mutable gax_base::ForkAwareMutex mu;  // never held across a suspension
  std::optional<CredentialReadError> cooldown;
  gax_base::Clock::MonotonicTime cooldown_since{};
  std::uint64_t flight_counter = 0;
  std::shared_ptr<Flight> current;
  std::optional<CredentialReadStatus> status;

  void publish(std::uint64_t id, CredentialReadPhase phase) {
    std::lock_guard lock(mu);
    status = CredentialReadStatus{id, phase};
  }
};

namespace {

gax_async::Task<void> run_flight(std::shared_ptr<CredentialReadCoordinator::Inner> inner, std::shared_ptr<Flight> f) {
  CredentialReadResult result = std::unexpected(
      CredentialReadError{"credential read ended without an answer", CredentialReadErrorKind::Unreadable});
  try {
    result = co_await inner->reader->read(f->mode);
  } catch (const std::exception& e) {
    result = std::unexpected(
        CredentialReadError{std::string("credential read failed: ") + e.what(), CredentialReadErrorKind::Unreadable});
  }
  if (!result) {
    std::lock_guard lock(inner->mu);
    if (inner->current == f) {
      inner->cooldown = result.error();
      inner->cooldown_since = inner->clock->monotonic_now();
    }
  }
  raise_to(f->force_generation, inner->force_generation.load());
  raise_to(f->rejection_generation, inner->rejection_generation.load());
  inner->publish(f->id, phase_of(f->mode, result));
  f->publish_terminal(std::move(result));
}

}  // namespace

bool flight_result_satisfies(const CredentialReadMode& request, const CredentialReadMode& flight,
                             const CredentialReadResult& result) {
  using K = CredentialReadMode::Kind;
  const bool resolved = result && result->kind == CredentialReadCompletion::Kind::Resolved;
  switch (request.kind) {
    case K::AfterRejection: return flight.kind == K::AfterRejection && flight.key == request.key;
    case K::Cached: return !result || resolved || flight.kind == K::Cached || flight.kind == K::Authoritative;
    case K::Authoritative:
      return !result || flight.kind == K::Authoritative || (flight.kind == K::AfterRejection && resolved);
  }
  return false;
}

CredentialReadCoordinator::CredentialReadCoordinator(std::shared_ptr<CredentialReader> reader,
                                                     std::shared_ptr<gax_base::Clock> clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->reader = std::move(reader);
  inner_->clock = std::move(clock);
}

gax_async::Task<CredentialReadResult> CredentialReadCoordinator::resolve_for(CredentialReadRequest request) {
  std::shared_ptr<Inner> inner = inner_;
  for (;;) {
    std::shared_ptr<Flight> flight;
    // In a forked child whose parent was inside the coordinator at the fork, the read fails at
    // once, saying so.
    std::unique_lock<gax_base::ForkAwareMutex> lock(inner->mu, std::defer_lock);
    std::string forked;
    try {
      lock.lock();
    } catch (const gax_base::HeldAcrossFork& e) {
      forked = e.what();
    }
    if (!lock.owns_lock())
      co_return std::unexpected(CredentialReadError{std::move(forked), CredentialReadErrorKind::Unreadable});
    {
      std::shared_ptr<Flight> f = inner->current;
      if (f && f->generation != gax_base::fork_generation() && !f->ended_before_fork()) {
        // The parent's read, left as it is: this process reads for itself.
        new std::shared_ptr<Flight>(std::move(inner->current));  // leaked on purpose
        f = nullptr;
      }
      if (f) {
        auto finished = f->terminal_result();
        if (!finished) {
          if (request.explicit_retry) raise_to(f->force_generation, request.force_generation);
          if (request.mode.kind == CredentialReadMode::Kind::AfterRejection) {
            raise_to(f->rejection_generation, request.rejection_generation);
          }
          flight = f;
        } else if (request.explicit_retry && request.force_generation <= f->force_generation.load() &&
                   flight_result_satisfies(request.mode, f->mode, *finished)) {
          flight = f;
        } else if (request.mode.kind == CredentialReadMode::Kind::AfterRejection &&
                   f->mode.kind == CredentialReadMode::Kind::AfterRejection && request.mode.key == f->mode.key &&
                   request.rejection_generation <= f->rejection_generation.load()) {
          flight = f;
        }
      }
      if (!flight) {
        if (inner->cooldown) {
          const bool lapsed = inner->clock->monotonic_now() - inner->cooldown_since >= kCooldownLimit;
          if (request.explicit_retry || lapsed) {
            inner->cooldown.reset();
          } else {
            co_return std::unexpected(CredentialReadError{"credential access is in cooldown after " +
                                                              cooldown_reason(inner->cooldown->kind) +
                                                              "; explicitly retry Keychain access",
                                                          CredentialReadErrorKind::CoolingDown});
          }
        }
        inner->flight_counter = inner->flight_counter == UINT64_MAX ? UINT64_MAX : inner->flight_counter + 1;
        flight = std::make_shared<Flight>();
        flight->id = inner->flight_counter;
        flight->mode = request.mode;
        flight->force_generation = inner->force_generation.load();
        flight->rejection_generation = inner->rejection_generation.load();
        inner->current = flight;
        inner->status = CredentialReadStatus{flight->id, CredentialReadPhase::Started};
        lock.unlock();
        gax_async::spawn(run_flight(inner, flight));
      }
    }
    if (lock.owns_lock()) lock.unlock();  // never held across the wait
    ++inner->waiting;
    co_await flight->done.wait();
    --inner->waiting;
    std::optional<CredentialReadResult> result = flight->terminal_result();
    if (result && flight_result_satisfies(request.mode, flight->mode, *result)) co_return std::move(*result);
  }
}

gax_async::Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>>
CredentialReadCoordinator::resolve_credential(bool force) {
  CredentialReadRequest request;
  if (force) {
    request.force_generation = saturating_fetch_increment(inner_->force_generation);
    request.mode = CredentialReadMode::authoritative();
    request.explicit_retry = true;
  }
  CredentialReadResult r = co_await resolve_for(request);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->kind == CredentialReadCompletion::Kind::Resolved) co_return std::move(r->credential);
  co_return std::optional<ResolvedTindlowCredential>();
}

gax_async::Task<CredentialReadResult> CredentialReadCoordinator::refresh_credential_after_rejection(
    std::string bearer) {
  CredentialReadRequest request;
  request.rejection_generation = saturating_fetch_increment(inner_->rejection_generation);
  request.mode = CredentialReadMode::after_rejection(rejected_bearer_key(bearer));
  CredentialReadResult r = co_await resolve_for(request);
  co_return r;
}

std::optional<CredentialReadStatus> CredentialReadCoordinator::status() const {
  std::lock_guard lock(inner_->mu);
  return inner_->status;
}

std::uint64_t CredentialReadCoordinator::flights_started() const {
  std::lock_guard lock(inner_->mu);
  return inner_->flight_counter;
}

std::size_t CredentialReadCoordinator::waiting() const { return inner_->waiting.load(); }

}  // namespace gax_auth
