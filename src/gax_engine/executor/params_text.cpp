#include "gax_engine/executor/internal/params_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gax_base/hash.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_json/json.hpp"

namespace gax_engine::executor {
namespace {

using gax_json::Value;

// Printable ASCII is written alike by the compact writer and the canonicaliser: literally, with
// '"' and '\' escaped the same way. Other ASCII has a canonical form, written differently.
bool plain_text(std::string_view s, CanonicalCheck how) {
  const unsigned char lowest = how == CanonicalCheck::written_alike ? 0x20 : 0x00;
  return std::all_of(s.begin(), s.end(), [lowest](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= lowest && u < 0x80;
  });
}

}  // namespace

bool surely_canonical(const Value& v, CanonicalCheck how) {
  constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;
  switch (v.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_: return true;
    case boost::json::kind::int64: return v.get_int64() >= -kMaxSafe && v.get_int64() <= kMaxSafe;
    case boost::json::kind::uint64: return v.get_uint64() <= static_cast<std::uint64_t>(kMaxSafe);
    // The two writers lay floats out differently.
    case boost::json::kind::double_: return how == CanonicalCheck::has_form && std::isfinite(v.get_double());
    case boost::json::kind::string: return plain_text(v.get_string(), how);
    case boost::json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(),
                         [how](const Value& e) { return surely_canonical(e, how); });
    case boost::json::kind::object:
      // The compact writer lays every object's members out in byte order, as the canonical form
      // does for names of ASCII.
      return std::all_of(v.get_object().begin(), v.get_object().end(), [how](const auto& kv) {
        return plain_text(std::string_view(kv.key().data(), kv.key().size()), how) && surely_canonical(kv.value(), how);
      });
  }
  return false;
}

std::string action_params_text(const gax_ir::Action& action) { return gax_json::to_string(action.parameters); }

bool params_text_is_canonical(const gax_ir::Action& action) {
  // The top level is a map: its keys are unique and already in byte order.
  return std::all_of(action.parameters.begin(), action.parameters.end(), [](const auto& kv) {
    return plain_text(kv.first, CanonicalCheck::written_alike) &&
           surely_canonical(kv.second, CanonicalCheck::written_alike);
  });
}

std::string action_params_digest_from_text(const gax_ir::Action& action, std::string_view params_text) {
  if (params_text_is_canonical(action)) return gax_base::sha256_hex(params_text);
  return action_params_digest(action);
}

}  // namespace gax_engine::executor
