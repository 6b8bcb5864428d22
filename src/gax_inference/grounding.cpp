#include "gax_inference/internal/grounding.hpp"

#include "gax_base/unicode.hpp"

namespace gax_inference {

std::vector<BoundingBox> parse_boxes(std::string_view text) {
  static constexpr std::string_view kBoxStart = "<|box_start|>", kBoxEnd = "<|box_end|>";
  static constexpr std::string_view kRefStart = "<|object_ref_start|>", kRefEnd = "<|object_ref_end|>";
  std::vector<BoundingBox> out;
  if (text.find(kBoxStart) == std::string_view::npos) return out;
  std::string_view rest = text;
  while (true) {
    const std::size_t start = rest.find(kBoxStart);
    if (start == std::string_view::npos) break;
    const std::string_view before = rest.substr(0, start);
    std::string label;
    if (const std::size_t ref = before.rfind(kRefStart); ref != std::string_view::npos) {
      const std::size_t from = ref + kRefStart.size();
      if (const std::size_t ref_end = before.find(kRefEnd, from); ref_end != std::string_view::npos)
        label = std::string(gax_base::trim_white_space(before.substr(from, ref_end - from)));
    }
    const std::size_t coords_from = start + kBoxStart.size();
    const std::size_t end = rest.find(kBoxEnd, coords_from);
    if (end == std::string_view::npos) break;
    const std::string_view coords = rest.substr(coords_from, end - coords_from);

    std::uint32_t nums[4];
    int count = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < coords.size() && count < 4 && !overflow;) {
      if (coords[i] < '0' || coords[i] > '9') {
        ++i;
        continue;
      }
      std::uint64_t v = 0;
      for (; i < coords.size() && coords[i] >= '0' && coords[i] <= '9'; ++i) {
        v = v * 10 + static_cast<std::uint64_t>(coords[i] - '0');
        if (v > 0xFFFFFFFFull) overflow = true, v = 0x100000000ull;  // keep reading the run
      }
      if (!overflow) nums[count++] = static_cast<std::uint32_t>(v);
    }
    if (!overflow && count == 4)
      out.push_back(BoundingBox{std::move(label), std::nullopt, nums[0], nums[1], nums[2], nums[3]});
    rest = rest.substr(end + kBoxEnd.size());
  }
  return out;
}

}  // namespace gax_inference
