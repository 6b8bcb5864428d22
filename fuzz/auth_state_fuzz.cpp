// The auth state reader over arbitrary text: it must never crash; every document it reads must
// write to a text that reads back as the same document, and validation must answer the same for
// both.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_auth/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = gax_auth::read_auth_state(text);
  if (!state) return 0;
  auto again = gax_auth::read_auth_state(gax_auth::write_auth_state(*state));
  if (!again || !(*again == *state)) std::abort();
  if (state->validate().has_value() != again->validate().has_value()) std::abort();
  return 0;
}
