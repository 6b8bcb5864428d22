#include "gax_inference/internal/grounding.hpp"

#include <gtest/gtest.h>

namespace gax_inference {
namespace {

constexpr const char* kRef = "<|object_ref_start|>";
constexpr const char* kRefEnd = "<|object_ref_end|>";
constexpr const char* kBox = "<|box_start|>";
constexpr const char* kBoxEnd = "<|box_end|>";

std::string box(std::string coords) { return kBox + coords + kBoxEnd; }
std::string ref(std::string label) { return kRef + label + kRefEnd; }

TEST(GroundingBoxes, ParsesLabelledBoxes) {
  EXPECT_TRUE(parse_boxes("no boxes here").empty());
  EXPECT_EQ(parse_boxes(ref(" cat ") + box("(10,20),(110,220)")),
            (std::vector<BoundingBox>{{"cat", std::nullopt, 10, 20, 110, 220}}));
  EXPECT_EQ(parse_boxes(box("(1,2),(3,4)")), (std::vector<BoundingBox>{{"", std::nullopt, 1, 2, 3, 4}}));
  // Two boxes after one label: only the first takes it.
  EXPECT_EQ(parse_boxes(ref("dog") + box("1 2 3 4") + box("5 6 7 8")),
            (std::vector<BoundingBox>{{"dog", std::nullopt, 1, 2, 3, 4}, {"", std::nullopt, 5, 6, 7, 8}}));
  // A label closed only after the box start gives no label.
  EXPECT_EQ(parse_boxes(std::string(kRef) + "x" + box("1,2,3,4") + kRefEnd),
            (std::vector<BoundingBox>{{"", std::nullopt, 1, 2, 3, 4}}));
}

TEST(GroundingBoxes, CoordinateNumbers) {
  const std::vector<std::pair<std::string, std::vector<BoundingBox>>> cases = {
      {box("(1,2),(3,4),(5,6)"), {{"", std::nullopt, 1, 2, 3, 4}}},
      {box("(1,2),(3)") + box("9,9,9,9"), {{"", std::nullopt, 9, 9, 9, 9}}},
      {box("(-5,2.5,7,8)"), {{"", std::nullopt, 5, 2, 5, 7}}},
      {box("99999999999,1,2,3"), {}},
      {box("4294967295,000000000007,2,3"), {{"", std::nullopt, 4294967295u, 7, 2, 3}}},
      {box(""), {}},
      {box("1,2,3,4") + kBox + "5,6,7,8", {{"", std::nullopt, 1, 2, 3, 4}}},
      {box("1,2,3,4,99999999999"), {{"", std::nullopt, 1, 2, 3, 4}}},
  };
  for (const auto& [text, boxes] : cases) EXPECT_EQ(parse_boxes(text), boxes) << text;
}

}  // namespace
}  // namespace gax_inference
