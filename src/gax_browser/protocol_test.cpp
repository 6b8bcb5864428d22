#include "gax_browser/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gax_browser/profile.hpp"

namespace gax_browser {
namespace {

boost::json::value js(std::string_view text) { return boost::json::parse(text); }

TEST(ProfileInUse, RecognisesLockedProfileTexts) {
  struct Case {
    std::string_view text;
    bool in_use;
  };
  const Case cases[] = {
      {"Failed to create SingletonLock: File exists", true},
      {"SINGLETONLOCK", true},
      {"The profile appears to be in use ALREADY", true},
      {"Cannot Create A Profile Directory", true},
      {"profile could not be read", false},
      {"already running", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_profile_in_use(c.text), c.in_use) << c.text;
}

TEST(Origins, CompareSchemeAndHostOnly) {
  EXPECT_TRUE(current_origin_matches("http://127.0.0.1:8000/a/b", "http://127.0.0.1:8000"));
  EXPECT_TRUE(current_origin_matches("https://x.test/path", "https://x.test/other/path"));
  EXPECT_FALSE(current_origin_matches("https://x.test/path", "https://x.test:443"));
  EXPECT_FALSE(current_origin_matches("https://x.test/", "https://X.test"));
  EXPECT_FALSE(current_origin_matches("about:blank", "about:blank"));
  EXPECT_FALSE(current_origin_matches("https://x.test/", "x.test"));
  EXPECT_TRUE(current_origin_matches("https://x.test?q=1", "https://x.test?q=1"));
}

TEST(NavHistory, SkipsTheFirstBlankPage) {
  auto s =
      nav_state_from_history(js(R"({"currentIndex":1,"entries":[{"url":"about:blank"},{"url":"A","title":"t"}]})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->can_go_back);
  EXPECT_FALSE(s->can_go_forward);
  EXPECT_EQ(s->url, "A");
  EXPECT_EQ(s->title, "t");

  s = nav_state_from_history(js(R"({"currentIndex":1,"entries":[{"url":"A"},{"url":"B"}]})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->can_go_back);

  s = nav_state_from_history(js(R"({"currentIndex":1,"entries":[{"url":""},{"url":"A"},{"url":"B"}]})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->can_go_back);
  EXPECT_TRUE(s->can_go_forward);

  EXPECT_FALSE(nav_state_from_history(js(R"({"currentIndex":-1,"entries":[{"url":"A"}]})")));
  EXPECT_FALSE(nav_state_from_history(js(R"({"currentIndex":1,"entries":[{"url":"A"}]})")));
  EXPECT_FALSE(nav_state_from_history(js(R"({"entries":[]})")));
}

TEST(AxTree, NumbersByPositionAndReadsOnlyNonEmptyTexts) {
  auto nodes = nodes_from_ax_tree(js(R"({"nodes":[
    {"ignored":true,"backendDOMNodeId":1},
    {"ignored":true},
    {"nodeId":"7","backendDOMNodeId":12,"role":{"value":"button"},"name":{"value":"Sign in"},
     "value":{"value":""},"childIds":["8","9"]},
    {"name":{"value":""},"role":{"value":5}},
    {"role":{"value":""},"value":{"value":"typed"}}
  ]})"));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].node.id, "ax_2");
  EXPECT_EQ(nodes[0].backend_node_id, 12);
  EXPECT_EQ(nodes[0].node.role, "button");
  EXPECT_EQ(nodes[0].node.name, "Sign in");
  EXPECT_FALSE(nodes[0].node.value);
  EXPECT_EQ(nodes[0].node.children, (std::vector<std::string>{"ax_8", "ax_9"}));
  EXPECT_EQ(nodes[1].node.id, "ax_3");
  EXPECT_EQ(nodes[1].node.role, "unknown");  // a role that is not a text
  EXPECT_FALSE(nodes[1].node.name);
  EXPECT_FALSE(nodes[1].backend_node_id);
  EXPECT_EQ(nodes[2].node.role, "");
  EXPECT_EQ(nodes[2].node.value, "typed");
  EXPECT_TRUE(nodes[2].node.visible);
  EXPECT_FALSE(nodes[2].node.focused);
}

TEST(BoxModel, QuadsGiveBoundsAndCentres) {
  auto q = content_quad(js(R"({"model":{"content":[10,20,110,20,110,70,10,70]}})"));
  Bounds b = bounds_from_quad(q);
  EXPECT_EQ(b.x, 10);
  EXPECT_EQ(b.y, 20);
  EXPECT_EQ(b.width, 100);
  EXPECT_EQ(b.height, 50);
  EXPECT_EQ(bounds_from_quad({50, 0, 10, 0, 10, 20, 50, 20}).width, 0);
  EXPECT_EQ(bounds_from_quad({1, 2, 3, 4, 5, 6}).width, 0);
  EXPECT_EQ(quad_center({0, 0, 10, 0, 10, 20, 0, 20}), (std::pair<double, double>{5, 10}));
  EXPECT_TRUE(content_quad(js(R"({"model":{}})")).empty());
}

TEST(BoxModels, LayoutSnapshotBoxesInViewportCoordinates) {
  // Node 0 has no box, node 1 two (the first counts), node 2 one; the page is scrolled by (5, 100).
  auto boxes = boxes_from_snapshot(js(R"({"documents":[{"nodes":{"backendNodeId":[7,8,9]},
      "layout":{"nodeIndex":[1,2,1,5,"x"],"bounds":[[10,120,30,-4],[0,90,20,10],[1,1,1,1],[0,0,1,1],[0,0,1,1]]},
      "scrollOffsetX":5,"scrollOffsetY":100},{"nodes":{"backendNodeId":[70]},"layout":{"nodeIndex":[0],"bounds":[[1,1,1,1]]}}],
      "strings":[]})"));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes.at(8).x, 5);
  EXPECT_EQ(boxes.at(8).y, 20);
  EXPECT_EQ(boxes.at(8).width, 30);
  EXPECT_EQ(boxes.at(8).height, 0);  // clipped at 0
  EXPECT_EQ(boxes.at(9).y, -10);     // above the viewport
  EXPECT_FALSE(boxes.contains(70));  // inner frames are not the main document
  // Ids given as doubles: a whole one within int64 is an id; one past its range, or with a
  // fraction, is none (and converting it would be undefined).
  auto odd = boxes_from_snapshot(js(R"({"documents":[{"nodes":{"backendNodeId":[7.5e26,-1e19,3.5,12.0]},
      "layout":{"nodeIndex":[0,1,2,3],"bounds":[[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1]]}}],"strings":[]})"));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(odd.contains(12));
  EXPECT_TRUE(boxes_from_snapshot(js(R"({"documents":[]})")).empty());
  EXPECT_TRUE(boxes_from_snapshot(js(R"({"documents":[{"nodes":{},"layout":{}}]})")).empty());
}

TEST(Headers, SortedByNameAndTheLastPairWins) {
  auto h = header_object({{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}, {"x-a", "4"}});
  EXPECT_EQ(h, (std::map<std::string, std::string>{{"X-A", "2"}, {"X-B", "3"}, {"x-a", "4"}}));
}

TEST(LocalStorage, KeysAndValuesAreJsonLiterals) {
  EXPECT_EQ(local_storage_expression("a\"b\nc", "v"), "localStorage.setItem(\"a\\\"b\\nc\", \"v\")");
}

TEST(ProfileClaims, OneHolderPerPathUntilReleased) {
  auto first = profile::ProfileClaim::acquire("/tmp/gax-claim-test");
  ASSERT_TRUE(first);
  EXPECT_FALSE(profile::ProfileClaim::acquire("/tmp/gax-claim-test"));
  EXPECT_TRUE(profile::ProfileClaim::acquire("/tmp/gax-claim-test/"));  // paths as written
  auto moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(profile::ProfileClaim::acquire("/tmp/gax-claim-test"));
  { auto gone = std::move(moved); }
  EXPECT_TRUE(profile::ProfileClaim::acquire("/tmp/gax-claim-test"));
}

}  // namespace
}  // namespace gax_browser
