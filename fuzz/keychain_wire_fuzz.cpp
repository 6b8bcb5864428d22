// The reader of the keychain helper's replies (and of its requests, on the helper's side) over
// arbitrary bytes: it must never crash; a complete message must give back exactly the bytes it
// took when its fields are written again; every proper beginning of those bytes waits for more;
// and a reply cut anywhere is never taken for a whole one. A list (a `statuses` value or reply
// text) is read only when it is the whole text, and its fields written again give that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_secrets/keychain_wire.hpp"

namespace wire = gax_secrets::keychain_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t count : {wire::kReplyFields, wire::kRequestFields}) {
    const wire::Parse p = wire::read_message(text, count);
    if (p.state != wire::Parse::State::complete) {
      if (!p.fields.empty() || p.used != 0) std::abort();
      continue;
    }
    if (p.fields.size() != count || p.used > text.size()) std::abort();
    std::string again;
    for (const auto& f : p.fields) wire::put_field(again, f);
    if (again != text.substr(0, p.used)) std::abort();
    // A handful of cuts (all of them would make the harness quadratic in the input's size).
    for (std::size_t cut : {std::size_t{0}, p.used / 3, p.used / 2, p.used - 1}) {
      if (cut >= p.used) continue;
      if (wire::read_message(text.substr(0, cut), count).state != wire::Parse::State::need_more) std::abort();
    }
  }
  if (auto list = wire::read_list(text)) {
    std::string again;
    for (const auto& f : *list) wire::put_field(again, f);
    if (again != text) std::abort();
  } else if (text.empty()) {
    std::abort();
  }
  return 0;
}
