#include "gax_personal/availability.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"

namespace gax_personal {
namespace {

TEST(Availability, EnvelopeAlwaysWritesTheReason) {
  EXPECT_EQ(gax_json::write(Availability::pending(backend::eds, "not wired").envelope()),
            R"({"available":false,"backend":"eds","reason":"not wired"})");
  EXPECT_EQ(gax_json::write(Availability::answered(backend::msgraph).envelope()),
            R"({"available":true,"backend":"msgraph","reason":null})");
}

TEST(IntegrationErrors, DisplayAndCode) {
  using K = IntegrationError::Kind;
  EXPECT_EQ((IntegrationError{K::unavailable, "x"}.display()), "backend not available: x");
  EXPECT_EQ((IntegrationError{K::backend, "x"}.display()), "integration backend error: x");
  EXPECT_EQ((IntegrationError{K::not_implemented, "x"}.display()), "not yet implemented: x");
  EXPECT_EQ((IntegrationError{K::not_implemented, "x"}.code()), "not_implemented");
}

}  // namespace
}  // namespace gax_personal
