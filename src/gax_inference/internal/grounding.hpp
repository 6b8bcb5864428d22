// Boxes that vision-language models tie to text labels with their grounding tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gax_inference {

struct BoundingBox {
  std::string label;                             // trimmed text of the label span before the box; may be empty
  std::optional<float> confidence;               // never set by parse_boxes
  std::uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // as the model wrote them, unscaled
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

// Every complete "<|box_start|>...<|box_end|>" span with four numbers, in order.
std::vector<BoundingBox> parse_boxes(std::string_view text);

}  // namespace gax_inference
