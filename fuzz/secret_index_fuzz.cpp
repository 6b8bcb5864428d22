// The secret index reader over arbitrary text: it must never crash, and every index it accepts
// must render to a file that reads back as the same index.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_secrets/secret_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = gax_secrets::parse_index(text);
  if (!index) return 0;
  auto again = gax_secrets::parse_index(gax_secrets::render_index(*index));
  if (!again || *again != *index) std::abort();
  return 0;
}
