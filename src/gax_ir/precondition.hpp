// Judging a precondition against a read-only view of state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_ir {
inline namespace precondition {

// The read interface over key/value state that preconditions see.
class StateView {
 public:
  virtual ~StateView() = default;
  // A copy of the key's value, or nothing when the key is absent.
  virtual std::optional<gax_json::Value> get_value(std::string_view key) const = 0;
  // Whether the key is present, whatever it holds (null included).
  virtual bool key_exists(std::string_view key) const = 0;
  // Whether the view marks the key's value as unknown; views without that notion say false.
  virtual bool is_unknown(std::string_view key) const = 0;
};

// Success, or the one-line failure message ("key 'k' does not exist", "'k' is Number(1), need
// Number(2)", ...). Never throws; only reads through the view.
std::expected<void, std::string> check_precondition(const Precondition& precondition, const StateView& view);

}  // namespace precondition
}  // namespace gax_ir
