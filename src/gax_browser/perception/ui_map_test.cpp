#include "gax_browser/perception/ui_map.hpp"

#include <gtest/gtest.h>

#include "gax_base/hash.hpp"

namespace gax_browser::perception {
namespace {

UiElement element(std::string id, std::string_view role, std::optional<std::string> name, Bounds b = {0, 0, 50, 20}) {
  UiElement e;
  e.id = std::move(id);
  e.node_id = "ax_" + e.id;
  e.role = UiRole::from_ax_role(role);
  e.name = std::move(name);
  e.bounds = b;
  return e;
}

UiMap map_of(std::vector<UiElement> els, std::vector<TextBlock> blocks = {}, PageSignals s = {}) {
  return UiMap::make("http://x/", std::move(els), std::move(blocks), std::move(s), Viewport{1280, 720}, {});
}

TEST(UiRoles, MapAccessibilityRoles) {
  struct Case {
    std::string_view ax;
    std::string_view name;
    bool interactive;
  };
  const Case cases[] = {
      {"AlertDialog", "dialog", false},
      {"RootWebArea", "other:rootwebarea", false},
      {"combobox", "text_input", true},
      {"PopUpButton", "dropdown", true},
      {"MenuItemRadio", "menu_item", true},
      {"gridcell", "table_cell", false},
      {"", "other:", false},
      {"StaticText", "text", false},
  };
  for (const Case& c : cases) {
    UiRole r = UiRole::from_ax_role(c.ax);
    EXPECT_EQ(r.to_hash_string(), c.name) << c.ax;
    EXPECT_EQ(r.is_interactive(), c.interactive) << c.ax;
  }
}

TEST(Icons, ClassifySymbolsAndWholeWords) {
  struct Case {
    std::optional<std::string> name;
    std::optional<IconType> icon;
  };
  const Case cases[] = {
      {"Play/Pause", IconType::pause},
      {"Exit Full Screen", IconType::exit_fullscreen},
      {"fullscreen", IconType::fullscreen},
      {"Add item", std::nullopt},
      {" + ", IconType::add},
      {"Closet", std::nullopt},
      {"\u00D7", IconType::close},
      {"\u2699\uFE0F", IconType::settings},
      {"Next page", IconType::forward},
      {"unmute", IconType::unmute},
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_icon(c.name), c.icon) << c.name.value_or("<none>");
  EXPECT_EQ(icon_name(IconType::delete_), "delete");
  EXPECT_EQ(icon_name(IconType::exit_fullscreen), "exit_fullscreen");
}

TEST(UiMapSummary, EmptyMapAndItsDigest) {
  UiMap m = map_of({});
  EXPECT_EQ(m.format_summary(), "\n## Visible Text\n\n## Interactive Elements\n");
  EXPECT_EQ(m.content_hash, gax_base::sha256_hex("mo:false,co:false,er:false,lo:false,sc:0.00,ty:none"));
  EXPECT_EQ(m.id.size(), 36u);
}

TEST(UiMapSummary, WarningsComeFirstInOrder) {
  PageSignals s;
  s.has_modal = s.has_cookie_banner = s.is_loading = s.has_error = true;
  s.page_type = "login";
  EXPECT_EQ(map_of({}, {}, s).format_summary(),
            "\u26A0 Modal dialog present\n\u26A0 Cookie banner present\n\u23F3 Page loading...\n"
            "\n## Visible Text\n\n## Interactive Elements\n");
}

TEST(UiMapSummary, ListsTextAndInteractiveElements) {
  std::vector<UiElement> els;
  els.push_back(element("el_0", "button", "Sign in"));
  els[0].focused = true;
  els.push_back(element("el_1", "button", "Disabled"));
  els[1].enabled = false;
  els.push_back(element("el_2", "button", "Flat", Bounds{0, 0, 0, 10}));
  els.push_back(element("el_3", "link", "Next"));
  els.push_back(element("el_4", "heading", "Next"));
  els.push_back(element("el_5", "button", "X"));
  els.push_back(element("el_6", "button", std::nullopt));
  els[6].icon = IconType::close;
  els.push_back(element("el_7", "button", std::nullopt));
  els.push_back(element("el_8", "checkbox", std::string(45, 'n')));
  els[8].checked = true;
  els.push_back(element("el_9", "heading", std::string(100, 'h')));
  UiMap m = map_of(std::move(els));
  EXPECT_EQ(m.format_summary(),
            "\n## Visible Text\n"
            "  (button) Sign in\n"
            "  (button) Disabled\n"
            "  (button) Flat\n"
            "  (link) Next\n"
            "  (checkbox) " +
                std::string(45, 'n') +
                "\n"
                "  (text) " +
                std::string(77, 'h') +
                "...\n"
                "\n## Interactive Elements\n"
                "[el_0] button \"Sign in\" focused\n"
                "[el_3] link \"Next\"\n"
                "[el_5] button \"X\"\n"
                "[el_6] button <icon: close>\n"
                "[el_7] button\n"
                "[el_8] checkbox \"" +
                std::string(37, 'n') + "...\" checked\n");
}

TEST(UiMapSummary, FiftyInteractiveLinesThenTheOverflow) {
  for (int n : {50, 51}) {
    std::vector<UiElement> els;
    for (int i = 0; i < n; ++i) els.push_back(element("el_" + std::to_string(i), "button", "b" + std::to_string(i)));
    std::string s = map_of(std::move(els)).format_summary();
    EXPECT_EQ(s.find("[el_50]"), std::string::npos);
    EXPECT_EQ(s.find("... and 1 more interactive elements\n") != std::string::npos, n == 51);
  }
}

TEST(UiMapLabel, CutsLongNamesByScalarValues) {
  UiElement e = element("el_0", "button", "  \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9  ");
  EXPECT_EQ(e.display_label(5), " \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"");
  EXPECT_EQ(e.display_label(4), " \"\xC3\xA9...\"");
  EXPECT_EQ(e.display_label(2), " \"...\"");
  e.name = "";
  EXPECT_EQ(e.display_label(40), "");
}

TEST(UiMapDigest, CoversIdsRolesNamesStatesTextAndSignals) {
  UiElement a = element("el_0", "button", "OK");
  UiMap m = map_of({a}, {TextBlock{"hello", {}, 1.0f, false}});
  EXPECT_EQ(m.content_hash,
            gax_base::sha256_hex("el_0buttonOKen:true,fo:false,se:false,ch:none,ex:none,ro:false,rq:false"
                                 "hellomo:false,co:false,er:false,lo:false,sc:0.00,ty:none"));
  // Bounds and confidence stay out; the same inputs give the same digest under a new id.
  UiElement moved = a;
  moved.bounds.x = 99;
  moved.confidence = 0.1f;
  UiMap again = map_of({moved}, {TextBlock{"hello", {}, 1.0f, false}});
  EXPECT_EQ(again.content_hash, m.content_hash);
  EXPECT_NE(again.id, m.id);
  UiElement checked = a;
  checked.checked = false;
  EXPECT_NE(map_of({checked}, {TextBlock{"hello", {}, 1.0f, false}}).content_hash, m.content_hash);
}

TEST(UiMapLookup, FirstMatchingIdWins) {
  UiMap m = map_of({element("el_0", "button", "A"), element("el_0", "button", "B")});
  ASSERT_NE(m.get_element("el_0"), nullptr);
  EXPECT_EQ(m.get_element("el_0")->name, "A");
  EXPECT_EQ(m.get_element("el_9"), nullptr);
}

}  // namespace
}  // namespace gax_browser::perception
