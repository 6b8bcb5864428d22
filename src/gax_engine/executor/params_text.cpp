#include "gax_engine/executor/internal/params_text.hpp"

#include <algorithm>
#include <cstdint>

#include "gax_base/hash.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_json/json.hpp"

namespace gax_engine::executor {
namespace {

using gax_json::Value;

// Printable ASCII is written alike by the compact writer and the canonicaliser: literally, with
// '"' and '\' escaped the same way. Control characters and other bytes are not checked further.
bool plain_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80;
  });
}

bool canonical_as_written(const Value& v) {
  constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;
  switch (v.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_: return true;
    case boost::json::kind::int64: return v.get_int64() >= -kMaxSafe && v.get_int64() <= kMaxSafe;
    case boost::json::kind::uint64: return v.get_uint64() <= static_cast<std::uint64_t>(kMaxSafe);
    case boost::json::kind::double_: return false;  // the two writers lay floats out differently
    case boost::json::kind::string: return plain_text(v.get_string());
    case boost::json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(),
                         [](const Value& e) { return canonical_as_written(e); });
    case boost::json::kind::object:
      // The compact writer lays every object's members out in byte order, as the canonical form
      // does for names of ASCII.
      return std::all_of(v.get_object().begin(), v.get_object().end(), [](const auto& kv) {
        return plain_text(std::string_view(kv.key().data(), kv.key().size())) && canonical_as_written(kv.value());
      });
  }
  return false;
}

}  // namespace

std::string action_params_text(const gax_ir::Action& action) { return gax_json::to_string(action.parameters); }

bool params_text_is_canonical(const gax_ir::Action& action) {
  // The top level is a map: its keys are unique and already in byte order.
  return std::all_of(action.parameters.begin(), action.parameters.end(),
                     [](const auto& kv) { return plain_text(kv.first) && canonical_as_written(kv.second); });
}

std::string action_params_digest_from_text(const gax_ir::Action& action, std::string_view params_text) {
  if (params_text_is_canonical(action)) return gax_base::sha256_hex(params_text);
  return action_params_digest(action);
}

}  // namespace gax_engine::executor
