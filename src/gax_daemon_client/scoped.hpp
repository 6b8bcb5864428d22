// Scoped consumers: auxiliary daemon connections that may only run inference
// for a parent agent, under a short-lived receipt the daemon issued.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "gax_base/clock.hpp"
#include "gax_context/work_context.hpp"
#include "gax_json/json.hpp"

namespace gax_daemon_client {

struct ConsumerReceipt {
  std::string consumer_id;
  std::string role;
  std::string parent_agent_id;
  std::string resource_key;
  gax_context::WorkContext work_context;
  std::set<std::string> methods;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
};

class ScopedConsumer {
 public:
  // Validates the issuance receipt (holding `token`) against what the launcher expects.
  static std::expected<ScopedConsumer, std::string> create(boost::json::value receipt,
                                                           std::string_view expected_parent_agent_id,
                                                           std::string_view expected_resource_key,
                                                           const gax_context::WorkContext& expected_context,
                                                           std::shared_ptr<gax_base::Clock> clock);

  std::expected<void, std::string> check_expiry() const;
  std::expected<void, std::string> admit(std::string_view method) const;
  // {"consumer_id": .., "token": ..}
  boost::json::value auth_params() const;
  // Checks the `result` of the daemon's reply to the consumer's session.auth.
  std::expected<void, std::string> validate_auth(boost::json::value result) const;
  boost::json::value context() const;
  const ConsumerReceipt& receipt() const { return receipt_; }

 private:
  ScopedConsumer(ConsumerReceipt r, std::string token, std::shared_ptr<gax_base::Clock> clock)
      : receipt_(std::move(r)), token_(std::move(token)), clock_(std::move(clock)) {}
  ConsumerReceipt receipt_;
  std::string token_;
  // The wall clock the validity window is tested against.
  std::shared_ptr<gax_base::Clock> clock_;
};

}  // namespace gax_daemon_client

GAX_JSON_DECLARE(gax_daemon_client::ConsumerReceipt)
