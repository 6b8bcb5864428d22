#include "gax_inference/internal/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include "gax_inference/internal/test_support.hpp"

#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/registry.hpp"

namespace gax_inference {
namespace {

struct BreakerFixture : ::testing::Test {
  std::shared_ptr<gax_testing::ManualClock> clock = clock_at(10'000);
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
  }
  CircuitBreakerRegistry reg{60, 3, clock};
};

TEST_F(BreakerFixture, OpensAfterConsecutiveFailures) {
  reg.record_failure("m");
  reg.record_failure("m");
  EXPECT_EQ(reg.find("m")->state, CircuitState::Closed);
  reg.record_success("m");  // a success in between resets the count
  reg.record_failure("m");
  reg.record_failure("m");
  EXPECT_EQ(reg.find("m")->state, CircuitState::Closed);
  reg.record_failure("m");
  EXPECT_EQ(reg.find("m")->state, CircuitState::Open);
  EXPECT_EQ(reg.find("m")->trips, 1u);
  EXPECT_EQ(reg.blocked_until("m"), 10'060u);
  EXPECT_FALSE(reg.blocked_until("other"));
  EXPECT_EQ(reg.find("other"), nullptr);  // asking does not create
}

TEST_F(BreakerFixture, CooldownThenOneDispatchedProbe) {
  for (int i = 0; i < 3; ++i) reg.record_failure("m");
  clock->advance(std::chrono::seconds(30));
  reg.record_failure("m");  // while Open: no restart of the cooldown
  reg.record_success("m");  // while Open: nothing
  EXPECT_EQ(reg.find("m")->state, CircuitState::Open);
  EXPECT_EQ(reg.blocked_until("m"), 10'060u);
  EXPECT_FALSE(reg.allow_request("m"));
  EXPECT_FALSE(reg.begin_dispatch("m"));

  clock->set_system(unix_time(10'060));
  // Filtering alone moves nothing: any number of routing passes may look.
  EXPECT_TRUE(reg.allow_request("m"));
  EXPECT_TRUE(reg.allow_request("m"));
  EXPECT_EQ(reg.find("m")->state, CircuitState::Open);
  // The dispatch is the probe; a second dispatch is refused while it is out.
  EXPECT_TRUE(reg.begin_dispatch("m"));
  EXPECT_EQ(reg.find("m")->state, CircuitState::HalfOpen);
  EXPECT_FALSE(reg.blocked_until("m"));
  EXPECT_FALSE(reg.allow_request("m"));
  EXPECT_FALSE(reg.begin_dispatch("m"));
  reg.record_success("m");
  EXPECT_EQ(reg.find("m")->state, CircuitState::Closed);
  EXPECT_EQ(reg.find("m")->failures, 0u);
}

TEST_F(BreakerFixture, AFailedProbeReopensAndALostProbeExpires) {
  for (int i = 0; i < 3; ++i) reg.record_failure("m");
  clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(reg.begin_dispatch("m"));
  reg.record_failure("m");
  EXPECT_EQ(reg.find("m")->state, CircuitState::Open);
  EXPECT_EQ(reg.find("m")->trips, 2u);
  EXPECT_EQ(reg.blocked_until("m"), now() + 60);

  clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(reg.begin_dispatch("m"));
  // The probe never reports back (its request was dropped): after another cooldown the model is
  // routable again and the next dispatch carries a new probe.
  clock->advance(std::chrono::seconds(59));
  EXPECT_FALSE(reg.allow_request("m"));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(reg.allow_request("m"));
  EXPECT_TRUE(reg.begin_dispatch("m"));
  EXPECT_FALSE(reg.begin_dispatch("m"));
}

TEST_F(BreakerFixture, ThePipelineCountsClientErrorsTwiceAndAccountErrorsNever) {
  record_breaker_failure(reg, "a", error::InferenceFailed{"API returned 404: no such route"});
  EXPECT_EQ(reg.find("a")->failures, 2u);
  record_breaker_failure(reg, "b", error::InferenceFailed{"API returned 429: slow down"});
  EXPECT_EQ(reg.find("b")->failures, 1u);
  // The status decides, not what the provider's message after it says.
  record_breaker_failure(
      reg, "d",
      error::InferenceFailed{"API returned 400 Bad Request: invalid_request_error: at most 429 tools are allowed"});
  EXPECT_EQ(reg.find("d")->failures, 2u);
  record_breaker_failure(
      reg, "e",
      error::TransientRemote{"API returned 503 Service Unavailable: overloaded_error: API returned 404", 503});
  EXPECT_EQ(reg.find("e")->failures, 1u);
  // A text whose own words name no status: the service's message that names one is not read.
  const std::string bedrock = "Bedrock returned 503 Service Unavailable: ServiceUnavailableException: ";
  record_breaker_failure(reg, "f", error::InferenceFailed{bedrock + "upstream API returned 404", bedrock.size()});
  EXPECT_EQ(reg.find("f")->failures, 1u);
  record_breaker_failure(reg, "c", error::AccountRejected{"p", "API returned 401", 401});
  record_breaker_failure(reg, "c", error::ContentRefused{"p", "no", {}, {}});
  EXPECT_EQ(reg.find("c"), nullptr);
}

TEST(ProviderTransient, StatusDecidesWhenPresent) {
  EXPECT_TRUE(is_provider_transient(503, ""));
  EXPECT_TRUE(is_provider_transient(429, ""));
  EXPECT_TRUE(is_provider_transient(408, ""));
  EXPECT_FALSE(is_provider_transient(400, "timeout"));
  EXPECT_TRUE(is_provider_transient(std::nullopt, "Connection Reset by peer"));
  EXPECT_TRUE(is_provider_transient(std::nullopt, "API returned 502: x"));
  EXPECT_FALSE(is_provider_transient(std::nullopt, "API returned 404: x"));
}

ModelSchema row(std::string id, std::string provider) {
  ModelSchema r;
  r.id = std::move(id);
  r.name = r.id;
  r.provider = std::move(provider);
  return r;
}

TEST(ChainEdits, DemoteAndCrossProvider) {
  const UnifiedRegistry rows({row("a", "p1"), row("b", "p2"), row("c", "p1")});
  std::deque<std::string> chain{"a", "b", "c", "d"};
  EXPECT_EQ(demote_provider("p1", chain, rows), 2u);
  EXPECT_EQ(chain, (std::deque<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(first_cross_provider("p1", {"d", "a", "b"}, rows), "b");
  EXPECT_EQ(first_cross_provider("p1", {"d", "a"}, rows), std::nullopt);
}

}  // namespace
}  // namespace gax_inference
