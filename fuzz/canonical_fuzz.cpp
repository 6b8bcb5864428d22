// Canonical JSON over arbitrary documents: it must never crash, refuse only what the
// interoperability rules refuse, and be a fixed point: canonicalising the canonical text
// read back gives the same bytes. A record gives the bytes (or the refusal) of its JSON value, and
// the text's own canonical form (read without building a value) gives those of the value read, or
// the reader's very error.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/canonical.hpp"

namespace fzc {
struct Box {
  std::optional<std::string> label;
  std::vector<double> nums;
  std::int64_t n = 0;
  gax_json::Value any;
};
}  // namespace fzc

GAX_JSON_DECLARE(fzc::Box)
GAX_JSON_RECORD(fzc::Box, "Box", gax_json::field("label", &fzc::Box::label),
                gax_json::field("nums", &fzc::Box::nums).defaulted(), gax_json::field("n", &fzc::Box::n).defaulted(),
                gax_json::field("any", &fzc::Box::any).defaulted())
template <>
inline constexpr bool gax_json::exact_form_v<fzc::Box> = true;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// Maps and lists of values have overloads of their own that keep the stored member order when
// looking for the first refused number, so only records must agree on the reason as well.
// Canonical text writes a large integral double as digits, which read back as an integer beyond
// the safe range; as a double again it is the same number.
void integers_as_doubles(gax_json::Value& v) {
  if (v.is_uint64() && v.get_uint64() > 9007199254740991u) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_int64() && (v.get_int64() > 9007199254740991 || v.get_int64() < -9007199254740991)) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_array()) {
    for (auto& el : v.get_array()) integers_as_doubles(el);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) integers_as_doubles(kv.value());
  }
}

template <class T>
void same_as_value(const T& record, bool same_reason) {
  auto direct = gax_proto::canonical::canonical_json(record);
  auto via_value = gax_proto::canonical::canonical_json(gax_json::to_value(record));
  check(direct.has_value() == via_value.has_value());
  if (direct) check(*direct == *via_value);
  if (!direct && same_reason) check(direct.error().text == via_value.error().text);
  auto digest = gax_proto::canonical::canonical_sha256(record);
  check(digest.has_value() == direct.has_value());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = gax_json::parse(text);
  auto own = gax_proto::canonical::text_canonical_json(text);
  auto own_digest = gax_proto::canonical::text_canonical_sha256(text);
  check(own.has_value() == v.has_value() && own_digest.has_value() == v.has_value());
  if (!v) {
    check(own.error().message() == v.error().message() && own_digest.error().message() == v.error().message());
    return 0;
  }
  auto canon = gax_proto::canonical::canonical_json(*v);
  check(own->has_value() == canon.has_value() && own_digest->has_value() == canon.has_value());
  if (canon) {
    check(**own == *canon && **own_digest == gax_base::sha256_hex(*canon));
  } else {
    check(own->error().text == canon.error().text && own_digest->error().text == canon.error().text);
  }
  const bool interoperable = gax_proto::canonical::validate_interoperable(*v).has_value();
  check(canon.has_value() == interoperable);
  if (canon) {
    auto back = gax_json::parse(*canon);
    check(back.has_value());
    integers_as_doubles(*back);
    auto again = gax_proto::canonical::canonical_json(*back);
    check(again.has_value() && *again == *canon);
    auto digest = gax_proto::canonical::canonical_sha256(*v);
    check(digest.has_value() && digest->size() == 64);
  } else {
    check(canon.error().text.starts_with(gax_proto::canonical::kFailurePrefix));
  }
  // Read along with the text: the bytes (or the refusal) of the value or record read.
  auto read = gax_proto::canonical::read_canonical_json<gax_json::Value>(text);
  check(read.has_value() && read->canonical.has_value() == canon.has_value());
  if (canon)
    check(*read->canonical == *canon);
  else
    check(read->canonical.error().text == canon.error().text);
  if (auto boxed = gax_proto::canonical::read_canonical_json<fzc::Box>(text)) {
    auto want = gax_proto::canonical::canonical_json(boxed->value);
    check(boxed->canonical.has_value() == want.has_value());
    if (want)
      check(*boxed->canonical == *want);
    else
      check(boxed->canonical.error().text == want.error().text);
  }
  if (auto m = gax_json::from_value<std::map<std::string, gax_json::Value>>(*v)) same_as_value(*m, false);
  if (auto rows = gax_json::from_value<std::vector<gax_json::Value>>(*v)) same_as_value(*rows, false);
  if (auto box = gax_json::from_value<fzc::Box>(*v)) same_as_value(*box, true);
  return 0;
}
