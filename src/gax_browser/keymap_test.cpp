#include "gax_browser/keymap.hpp"

#include <gtest/gtest.h>

#include "gax_browser/models.hpp"

namespace gax_browser::keymap {
namespace {

struct KeyCase {
  std::string name;
  bool suppress;
  std::string key;
  std::optional<std::string_view> code;
  std::optional<std::int64_t> key_code;
  std::optional<std::string> text;
};

TEST(KeyMap, DescribesNamedLettersDigitsAndOtherKeys) {
  const KeyCase cases[] = {
      {"Enter", false, "Enter", "Enter", 13, "\r"},
      {"Return", false, "Enter", "Enter", 13, "\r"},
      {"Enter", true, "Enter", "Enter", 13, std::nullopt},
      {"enter", false, "enter", std::nullopt, std::nullopt, std::nullopt},  // names are case-sensitive
      {"Esc", false, "Escape", "Escape", 27, std::nullopt},
      {" ", false, " ", "Space", 32, " "},
      {"Spacebar", false, " ", "Space", 32, " "},
      {"Left", false, "ArrowLeft", "ArrowLeft", 37, std::nullopt},
      {"PageDown", false, "PageDown", "PageDown", 34, std::nullopt},
      {"Shift", false, "Shift", "ShiftLeft", 16, std::nullopt},
      {"Meta", false, "Meta", "MetaLeft", 91, std::nullopt},
      {"a", true, "a", "KeyA", 65, std::nullopt},
      {"A", false, "A", "KeyA", 65, "A"},
      {"z", false, "z", "KeyZ", 90, "z"},
      {"1", false, "1", "Digit1", 49, "1"},
      {"\xC3\xA9", false, "\xC3\xA9", std::nullopt, std::nullopt, "\xC3\xA9"},  // é: no code
      {"", false, "", std::nullopt, std::nullopt, std::nullopt},
      {"F5", false, "F5", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDescriptor d = describe_key(c.name, c.suppress);
    EXPECT_EQ(d.key, c.key);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.key_code, c.key_code);
    EXPECT_EQ(d.text, c.text);
  }
}

TEST(KeyMap, ModifierBitsAndTextSuppression) {
  EXPECT_EQ(modifier_bits({}), 0);
  EXPECT_EQ(modifier_bits({Modifier::Control, Modifier::Control}), 2);
  EXPECT_EQ(modifier_bits({Modifier::Shift, Modifier::Alt}), 9);
  EXPECT_EQ(modifier_bits({Modifier::Meta}), 4);
  EXPECT_TRUE(suppresses_text({Modifier::Shift, Modifier::Meta}));
  EXPECT_TRUE(suppresses_text({Modifier::Control}));
  EXPECT_FALSE(suppresses_text({Modifier::Shift, Modifier::Alt}));
}

}  // namespace
}  // namespace gax_browser::keymap
