// Weight quantization of a catalogue row: the label the catalogue wrote and what it means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gax_json/json.hpp"

namespace gax_inference {

enum class QuantScheme : std::uint8_t {
  AffineGroupInt,    // "4bit", "8bit"
  BlockScaledFloat,  // "mxfp8"
  KQuantMixed,       // "Q4_K_M", "IQ4_XS", "TQ1_0"
  RtnBlock,          // "Q8_0", "Q5_1"
  Unquantized,       // "bf16", "fp32", "none"
  Unknown,
};
std::string_view to_string(QuantScheme s);

// The leading run of ASCII digits as a number of at most 255, with the run's length in bytes.
std::optional<std::pair<std::uint8_t, std::size_t>> leading_number(std::string_view text);

struct Quantization {
  std::string label;
  std::optional<std::uint8_t> bits;
  QuantScheme scheme = QuantScheme::Unknown;
  std::optional<std::uint32_t> group_size;

  // Reads a publisher's label; never fails (an unknown label has no bits and scheme unknown) and
  // never gives a group size.
  static Quantization parse(std::string_view label);
  friend bool operator==(const Quantization&, const Quantization&) = default;
};

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::QuantScheme)
// Read from a label string or an object {bits, scheme, group_size, label}; written as the label
// alone whenever the label reproduces the record, else as the object.
GAX_JSON_DECLARE(gax_inference::Quantization)
