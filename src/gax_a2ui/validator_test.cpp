#include "gax_a2ui/validator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_a2ui {
namespace {

// A JSON string whose compact form is `bytes` long (two quote characters included).
std::string string_payload(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

TEST(A2uiPayload, SizeOfTheCompactFormDecides) {
  struct C {
    std::string json;
    std::string want;  // "null" or the failure text
  };
  const C cases[] = {
      {"{}", "null"},
      {"[]", "null"},
      {"null", "null"},
      {string_payload(524288), "null"},
      {string_payload(524289), "A2UI limit exceeded: payload is 524289 bytes; max is 524288"},
      // Indentation does not count: the sent text is longer than the limit, its compact form is not.
      {"[" + std::string(600000, ' ') + string_payload(524286) + "]", "null"},
      {"[" + string_payload(524286) + ", 1]", "A2UI limit exceeded: payload is 524290 bytes; max is 524288"},
  };
  for (const C& c : cases) {
    auto r = validate_payload_json(c.json);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.json.substr(0, 40);
  }
}

TEST(A2uiPayload, TextThatIsNotJsonNamesTheReaderFault) {
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x"}) {
    auto r = validate_payload_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid JSON payload: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string_view("invalid JSON payload: ").size()) << bad;
  }
}

TEST(A2uiErrors, DisplayTexts) {
  using K = A2uiError::Kind;
  struct C {
    A2uiError e;
    std::string_view text;
  };
  const C cases[] = {
      {{K::unsupported_version, "0.9"}, "unsupported A2UI version `0.9`"},
      {{K::envelope_not_single, ""}, "A2UI envelope must contain exactly one message"},
      {{K::surface_missing, "s1"}, "surface `s1` does not exist"},
      {{K::component_without_id, ""}, "component is missing required string id"},
      {{K::unsupported_catalog, "c"}, "unsupported A2UI catalog `c`"},
      {{K::unsupported_component, "Map"}, "unsupported A2UI component `Map`"},
      {{K::limit_exceeded, "d"}, "A2UI limit exceeded: d"},
      {{K::validation_failed, "d"}, "A2UI validation failed: d"},
      {{K::invalid_update_pointer, "/a"}, "JSON pointer `/a` is invalid for update"},
      {{K::unparsable_payload, "d"}, "failed to parse A2UI payload: d"},
  };
  for (const C& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(A2uiValidator, LimitsAndCatalogue) {
  const auto& v = A2uiSurfaceStore::process_wide().validator();
  EXPECT_EQ(&v, &A2uiSurfaceStore::process_wide().validator());
  EXPECT_EQ(v.limits().max_payload_bytes, 524288u);
  EXPECT_EQ(v.catalog().size(), 24u);
  for (std::string_view name : {"Text", "Modal", "DateTimeInput", "AudioPlayer"})
    EXPECT_TRUE(v.catalog().contains(name));
  EXPECT_FALSE(v.catalog().contains("text"));
}

}  // namespace
}  // namespace gax_a2ui
