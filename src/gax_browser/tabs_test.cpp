#include "gax_browser/tabs.hpp"

#include <gtest/gtest.h>

namespace gax_browser::tabs {
namespace {

using Registry = TabRegistry<std::string>;
using Kind = TabChange::Kind;

TEST(TabRegistry, StartsWithAnEmptySnapshot) {
  auto [reg, rx] = Registry::create();
  TabsSnapshot s = rx->borrow();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.change.kind, Kind::none);
  EXPECT_TRUE(s.tabs.empty());
  EXPECT_EQ(reg.active_entry(), nullptr);
}

TEST(TabRegistry, OpenActivatesAndCloseChoosesTheNeighbour) {
  auto [reg, rx] = Registry::create();
  EXPECT_EQ(reg.open("p1", "about:blank", ""), 1u);
  EXPECT_EQ(reg.open("p2", "about:blank", ""), 2u);
  EXPECT_EQ(reg.open("p3", "about:blank", ""), 3u);
  EXPECT_EQ(reg.active(), 3u);
  EXPECT_EQ(rx->borrow().change, (TabChange{Kind::Opened, 3, std::nullopt}));

  EXPECT_EQ(reg.close(3), "p3");
  EXPECT_EQ(reg.active(), 2u);  // no tab after it: the one before
  EXPECT_EQ(rx->borrow().change, (TabChange{Kind::ActiveClosed, 3, 2}));

  EXPECT_EQ(reg.close(1), "p1");
  EXPECT_EQ(reg.active(), 2u);
  EXPECT_EQ(rx->borrow().change, (TabChange{Kind::Closed, 1, std::nullopt}));
  ASSERT_EQ(reg.list().size(), 1u);
  EXPECT_TRUE(reg.list()[0].active);

  // The tab after the closed active one takes over when there is one.
  reg.open("p4", "a", "");
  reg.open("p5", "b", "");
  reg.update_nav_state(2, "x", "", false, false);
  reg.close(5);
  EXPECT_EQ(reg.active(), 4u);
}

TEST(TabRegistry, CloseOfAnUnknownIdPublishesNothing) {
  auto [reg, rx] = Registry::create();
  reg.open("p1", "about:blank", "");
  auto before = rx->version();
  EXPECT_FALSE(reg.close(42));
  EXPECT_EQ(rx->version(), before);
}

TEST(TabRegistry, CloseAllPublishesEachAndEndsEmpty) {
  auto [reg, rx] = Registry::create();
  reg.open("p1", "", "");
  reg.open("p2", "", "");
  reg.open("p3", "", "");
  auto v0 = rx->version();
  EXPECT_EQ(reg.close_all(), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(rx->version(), v0 + 3);
  EXPECT_EQ(rx->borrow().change, (TabChange{Kind::ActiveClosed, 3, std::nullopt}));
  EXPECT_FALSE(reg.active());
  EXPECT_EQ(reg.active_entry(), nullptr);
}

TEST(TabRegistry, NavStateUpdatesPublishOnlyChanges) {
  auto [reg, rx] = Registry::create();
  reg.open("p1", "about:blank", "");
  reg.update_nav_state(1, "http://a/", "A", true, false);
  auto v = rx->version();
  reg.update_nav_state(1, "http://a/", "A", true, false);
  EXPECT_EQ(rx->version(), v);
  reg.update_nav_state(1, "http://a/", "A", true, true);
  EXPECT_EQ(rx->version(), v + 1);
  EXPECT_EQ(rx->borrow().change, (TabChange{Kind::NavStateUpdated, 1, std::nullopt}));
  EXPECT_EQ(rx->borrow().tabs[0], (TabInfo{"http://a/", "A", 1, true, true, true}));
}

}  // namespace
}  // namespace gax_browser::tabs
