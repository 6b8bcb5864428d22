// WebSocket frame heads as the daemon connection splits what it reads into frames: over arbitrary
// bytes, a head is found exactly when its bytes are all there, says the same for every longer
// prefix, and cutting the stream frame by frame ends without reading past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_daemon_client/ws_frame_head.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using gax_daemon_client::read_frame_head;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto h = read_frame_head(in);
    if (!h) {
      // Only a cut head is refused: 2 to 14 bytes make any head whole.
      check(in.size() < 14);
      for (std::size_t k = 0; k <= in.size(); ++k) check(!read_frame_head(in.substr(0, k)));
      break;
    }
    check(h->head_size >= 2 && h->head_size <= 14 && h->head_size <= in.size());
    check(!read_frame_head(in.substr(0, h->head_size - 1)));
    auto again = read_frame_head(in.substr(0, h->head_size));
    check(again && again->payload_size == h->payload_size && again->opcode == h->opcode && again->fin == h->fin &&
          again->rsv == h->rsv && again->masked == h->masked);
    check(h->frame_size() >= h->head_size);
    if (h->frame_size() > in.size()) break;  // the rest of this frame has not come yet
    in.remove_prefix(static_cast<std::size_t>(h->frame_size()));
  }
  return 0;
}
