// Token counts of one provider reply, shared by whole replies and folded streams.
#pragma once

#include <cstdint>

namespace gax_inference::protocol {

// A counter the provider does not send is 0.
struct ApiUsage {
  std::uint64_t input_tokens = 0;  // prompt tokens not served from the provider's cache
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;  // the provider's own total where it sends one, else input + output
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  friend bool operator==(const ApiUsage&, const ApiUsage&) = default;
};

}  // namespace gax_inference::protocol
