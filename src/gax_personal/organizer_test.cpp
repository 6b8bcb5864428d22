#include "gax_personal/organizer.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"
#include "gax_personal/test_support.hpp"

namespace gax_personal {
namespace {

using testing_cloud::Fixture;
using testing_cloud::json_reply;
using Json = boost::json::value;

std::string w(const Json& v) { return gax_json::write(v); }

constexpr const char* kContacts = R"({"value":[
  {"id":"1","displayName":"Ann Lee","emailAddresses":[{"address":"ann@x.org"},{"name":"n"},{"address":""}],
   "businessPhones":["b1","b2"],"mobilePhone":"","companyName":""},
  {"id":"2","displayName":"Bob","emailAddresses":[{"address":"BOB@Work.example"}],"homePhones":["h"],"companyName":"Acme"},
  {"displayName":"Zed 555","businessPhones":["555"],"companyName":"Ann Corp"}]})";

TEST(Contacts, GraphElementsAndTheFilter) {
  struct C {
    std::string query;
    std::string ids;  // the ids kept, comma-joined
  };
  const C cases[] = {{"", "1,2,"}, {"ANN", "1"}, {"work.EXAMPLE", "2"}, {"555", ""}, {"acme", ""}};
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on("/v1.0/me/contacts", {json_reply(200, kContacts)});
    auto got = contacts::list_contacts(*f.client(), c.query, 10);
    std::string ids;
    for (const auto& e : got["contacts"].as_array())
      ids += (ids.empty() ? "" : ",") + std::string(e.at("id").as_string());
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(got["total"], Json(got["contacts"].as_array().size()));
    EXPECT_EQ(got["reason"], Json(nullptr));
    if (c.query.empty()) {
      EXPECT_EQ(
          w(got["contacts"].as_array()[0]),
          R"({"container_id":null,"display_name":"Ann Lee","emails":["ann@x.org",""],"id":"1","organization":null,"phone_numbers":["b1","b2",""]})");
      EXPECT_EQ(got["contacts"].as_array()[1].at("organization"), Json("Acme"));
    }
  }
}

TEST(Contacts, TopIsClampedAndZeroMeansTwoHundred) {
  for (auto [limit, top] : {std::pair<std::uint64_t, std::string>{0, "$top=200"}, {5000, "$top=999"}, {3, "$top=3"}}) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on("/v1.0/me/contacts", {json_reply(200, R"({"value":[]})")});
    contacts::list_contacts(*f.client(), "", limit);
    EXPECT_EQ(f.cloud.requests_to("/v1.0/me/contacts")[0].query, top);
  }
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/contacts", {json_reply(200, R"({"value":[]})")});
  msgraph::contacts(*f.client(), "", 0);
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/contacts")[0].query, "$top=1");
}

TEST(Contacts, ASearchPagesOnUntilItHasEnoughOrSaysItStopped) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  // Page i holds 999 contacts named "p<i>"; the match "needle" is on the third page.
  auto page = [&](int i, bool needle) {
    boost::json::array a;
    for (int k = 0; k < 999; ++k)
      a.push_back(boost::json::object{{"id", std::to_string(i * 1000 + k)}, {"displayName", "p"}});
    if (needle) a[5].as_object()["displayName"] = "Needle";
    return json_reply(200, w(boost::json::object{
                               {"value", a}, {"@odata.nextLink", f.cloud.root() + "/next" + std::to_string(i + 1)}}));
  };
  f.cloud.on("/v1.0/me/contacts", {page(0, false)});
  for (int i = 1; i < 10; ++i) f.cloud.on("/v1.0/next" + std::to_string(i), {page(i, i == 2)});
  auto found = contacts::list_contacts(*f.client(), "needle", 1);
  EXPECT_EQ(found["total"], Json(1u));
  EXPECT_EQ(found["reason"], Json(nullptr));
  EXPECT_EQ(f.cloud.requests_to("/v1.0/next3").size(), 0u);

  auto bounded = contacts::list_contacts(*f.client(), "nobody", 10);
  EXPECT_EQ(bounded["available"], Json(true));
  EXPECT_EQ(bounded["total"], Json(0u));
  EXPECT_EQ(bounded["reason"],
            Json("contact search stopped after looking at 5994 contacts; more exist and were not searched"));
}

TEST(Contacts, FacadesWithAndWithoutGraph) {
  Fixture f;
  auto g = f.client();
  EXPECT_EQ(w(contacts::list_contacts(*g, "", 0)), R"({"available":false,"backend":"eds","contacts":[],"reason":")" +
                                                       std::string(contacts::kPendingReason) + R"(","total":0})");
  EXPECT_EQ(contacts::list_containers(*g)["backend"], Json("eds"));
  EXPECT_EQ(
      w(apple::notes_find(*g, "", 0)),
      R"({"available":false,"backend":"msgraph","notes":[],"reason":"Set GAX_MSGRAPH_CLIENT_ID (Azure AD app) to enable the Microsoft Graph OneNote notes backend."})");
  EXPECT_EQ(apple::reminders_items(*g, 0)["reason"],
            Json("Set GAX_MSGRAPH_CLIENT_ID (Azure AD app) to enable the Microsoft Graph To Do reminders backend."));
  EXPECT_TRUE(f.cloud.server.requests().empty());

  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  auto h = f.client();
  EXPECT_EQ(
      w(contacts::list_containers(*h)),
      R"({"available":true,"backend":"msgraph","containers":[{"id":"msgraph","name":"Microsoft 365","source":"microsoft"}],"reason":null})");
  f.cloud.on("/v1.0/me/contacts", {json_reply(401, "denied")});
  auto failed = contacts::list_contacts(*h, "", 0);
  EXPECT_EQ(failed["backend"], Json("msgraph"));
  EXPECT_EQ(failed["total"], Json(0u));
  EXPECT_TRUE(failed["reason"].as_string().starts_with("Microsoft Graph request failed: "));
}

TEST(ToDo, TasksAcrossListsWithinTheLimit) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on(
      "/v1.0/me/todo/lists",
      {json_reply(200,
                  R"({"value":[{"id":"L1","displayName":"Work"},{"id":"BAD"},{"id":"L2"},{"displayName":"no id"}]})")});
  boost::json::array hundred;
  for (int i = 0; i < 100; ++i)
    hundred.push_back(boost::json::object{{"id", "t" + std::to_string(i)}, {"status", "notStarted"}});
  hundred[0].as_object()["status"] = "completed";
  hundred[0].as_object()["dueDateTime"] =
      boost::json::object{{"dateTime", "2024-05-01T00:00:00.0000000"}, {"timeZone", "UTC"}};
  f.cloud.on("/v1.0/me/todo/lists/L1/tasks", {json_reply(200, w(boost::json::object{{"value", hundred}}))});
  f.cloud.on("/v1.0/me/todo/lists/BAD/tasks", {json_reply(500, "down")});
  f.cloud.on("/v1.0/me/todo/lists/L2/tasks",
             {json_reply(200, R"({"value":[{"id":"x","title":"T","status":"Completed"}]})")});
  auto g = f.client();
  auto items = apple::reminders_items(*g, 150);
  const auto& rs = items["reminders"].as_array();
  ASSERT_EQ(rs.size(), 101u) << w(items);
  EXPECT_EQ(w(rs[0]), R"({"completed":true,"due":"2024-05-01T00:00:00.0000000","id":"t0","list":"Work","name":""})");
  EXPECT_EQ(w(rs[100]), R"({"completed":false,"due":null,"id":"x","list":"","name":"T"})");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/todo/lists/L1/tasks")[0].query, "$top=100");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/todo/lists/BAD/tasks")[0].query, "$top=50");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/todo/lists/L2/tasks")[0].query, "$top=50");

  auto lists = apple::reminders_lists(*g);
  EXPECT_EQ(w(lists["lists"]), R"([{"id":"L1","name":"Work"},{"id":"BAD","name":""},{"id":"L2","name":""}])");

  auto few = msgraph::todo_tasks(*g, 2);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 2u);
}

TEST(OneNote, PagesNewestFirstWithTheTitleFilter) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on(
      "/v1.0/me/onenote/pages",
      {json_reply(200,
                  R"({"value":[{"id":"p1","title":"","parentNotebook":{},"lastModifiedDateTime":"2024-05-01T00:00:00Z"},
                                            {"id":"p2","title":"Trip Plan","parentNotebook":{"displayName":"Home"}},{"title":"no id"}]})")});
  f.cloud.on("/v1.0/me/onenote/notebooks", {json_reply(200, R"({"value":[{"id":"n1","displayName":"Home"}]})")});
  auto g = f.client();
  auto all = apple::notes_find(*g, "", 0);
  EXPECT_EQ(
      w(all["notes"]),
      R"([{"folder":null,"id":"p1","modified":"2024-05-01T00:00:00Z","name":"Untitled"},{"folder":"Home","id":"p2","modified":null,"name":"Trip Plan"}])");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/onenote/pages")[0].query,
            "$top=1&$orderby=lastModifiedDateTime%20desc&$expand=parentNotebook");
  EXPECT_EQ(w(apple::notes_find(*g, "TITL", 250)["notes"]),
            R"([{"folder":null,"id":"p1","modified":"2024-05-01T00:00:00Z","name":"Untitled"}])");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/onenote/pages")[1].query.substr(0, 8), "$top=100");
  EXPECT_EQ(w(apple::notes_accounts(*g)["accounts"]), R"([{"id":"n1","name":"Home"}])");
}

}  // namespace
}  // namespace gax_personal
