#include "gax_personal/mail.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"
#include "gax_personal/test_support.hpp"

namespace gax_personal::mail {
namespace {

using testing_cloud::Fixture;
using testing_cloud::json_reply;
using Json = boost::json::value;

std::string w(const boost::json::object& o) { return gax_json::write(o); }
std::string page_of(boost::json::array items) {
  return gax_json::write(boost::json::object{{"value", std::move(items)}});
}

constexpr std::string_view kInboxPath = "/v1.0/me/mailFolders/inbox/messages";

TEST(MailFacades, WithoutGraphEveryAnswerIsPendingAndNothingIsSent) {
  Fixture f;
  auto g = f.client();
  const std::string pending =
      R"("available":false,"backend":"imap_smtp","reason":")" + std::string(kPendingReason) + "\"";
  EXPECT_EQ(w(list_inbox(*g)), "{" + pending + R"(,"summaries":[]})");
  EXPECT_EQ(w(list_accounts(*g)), R"({"accounts":[],)" + pending + "}");
  EXPECT_EQ(w(list_mailboxes(*g)), R"({"available":false,"backend":"imap_smtp","mailboxes":[],"reason":")" +
                                       std::string(kPendingReason) + "\"}");
  EXPECT_EQ(w(list_messages(*g, {})), R"({"available":false,"backend":"imap_smtp","messages":[],"reason":")" +
                                          std::string(kPendingReason) + "\"}");
  EXPECT_EQ(w(send(*g, {})), R"({"available":false,"backend":"imap_smtp","message_id":null,"reason":")" +
                                 std::string(kPendingReason) + R"(","sent":false})");
  auto body = mail::message_body(*g, "msgraph:AA=");
  ASSERT_TRUE(body);
  EXPECT_EQ(w(*body),
            R"({"available":false,"backend":"imap_smtp","body":null,"content_type":"text","id":"msgraph:AA=",)"
            R"("reason":")" +
                std::string(kPendingReason) + R"(","truncated":false})");
  EXPECT_TRUE(f.cloud.server.requests().empty());
}

TEST(MailFacades, GraphConfiguredAccountsAreFixedAndFailuresAreReasons) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "wrong";
  f.cloud.on("/v1.0/me/mailFolders/inbox", {json_reply(401, R"({"error":{"code":"InvalidAuthenticationToken"}})")});
  auto g = f.client();
  auto accounts = list_accounts(*g);
  EXPECT_EQ(gax_json::write(accounts["accounts"]),
            R"([{"address":"","display_name":"Microsoft 365","id":"msgraph","provider_hint":"microsoft"}])");
  EXPECT_TRUE(f.cloud.server.requests().empty());
  auto inbox = list_inbox(*g);
  EXPECT_EQ(inbox["available"], Json(false));
  EXPECT_EQ(inbox["backend"], Json("msgraph"));
  EXPECT_TRUE(inbox["reason"].as_string().starts_with(
      "Microsoft Graph request failed: GET /me/mailFolders/inbox -> 401 Unauthorized"));
  EXPECT_EQ(gax_json::write(inbox["summaries"]), "[]");
}

TEST(MailFacades, InboxCounts) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/mailFolders/inbox", {json_reply(200, R"({"unreadItemCount":3,"totalItemCount":-1})")});
  EXPECT_EQ(
      w(list_inbox(*f.client())),
      R"({"available":true,"backend":"msgraph","reason":null,"summaries":[{"account_id":"msgraph","most_recent_subject":null,"total":0,"unread":3}]})");
}

TEST(MailMessages, GraphElementsBecomeSummaries) {
  struct C {
    std::string element;
    std::string summary;  // "" when the element is skipped
  };
  const C cases[] = {
      {R"({"id":"A","subject":"Hi","from":{"emailAddress":{"address":"a@x"}},"toRecipients":[{"emailAddress":{"address":"b@x"}},{"emailAddress":{}},{"emailAddress":{"address":"c@x"}}],"receivedDateTime":"2024-05-01T10:00:00+02:00","isRead":true,"bodyPreview":"pre","body":{"content":"full"}})",
       R"({"account_id":"msgraph","body":"full","date_received":"2024-05-01T08:00:00Z","id":"msgraph:A","mailbox":"INBOX","message_id":null,"preview":"pre","read":true,"recipients":["b@x","c@x"],"sender":"a@x","subject":"Hi"})"},
      {R"({"id":"B","subject":"","bodyPreview":"","from":{"emailAddress":{"address":""}},"isRead":"yes","receivedDateTime":"yesterday","toRecipients":{}})",
       R"({"account_id":"msgraph","body":null,"date_received":null,"id":"msgraph:B","mailbox":"INBOX","message_id":null,"preview":null,"read":false,"recipients":[],"sender":"","subject":null})"},
      {R"({"id":"C","sender":{"emailAddress":{"address":"s@x"}},"from":{"emailAddress":{"address":7}}})",
       R"({"account_id":"msgraph","body":null,"date_received":null,"id":"msgraph:C","mailbox":"INBOX","message_id":null,"preview":null,"read":false,"recipients":[],"sender":"s@x","subject":null})"},
      {R"({"subject":"no id"})", ""},
      {R"({"id":5})", ""},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on(std::string(kInboxPath), {json_reply(200, R"({"value":[)" + c.element + "]}")});
    auto got = list_messages(*f.client(), {});
    ASSERT_EQ(got["available"], Json(true)) << w(got);
    const auto& msgs = got["messages"].as_array();
    if (c.summary.empty())
      EXPECT_TRUE(msgs.empty()) << c.element;
    else
      EXPECT_EQ(msgs.size() == 1 ? gax_json::write(msgs[0]) : w(got), c.summary);
  }
}

TEST(MailMessages, TheRequestFollowsTheQuery) {
  auto ts = [](std::string_view t) { return *gax_base::parse_rfc3339(t); };
  struct C {
    MessageQuery q;
    std::string query;
  };
  const std::string select = "$select=id,subject,from,toRecipients,receivedDateTime,isRead,bodyPreview";
  auto query = [](std::optional<std::string> mailbox, std::uint64_t limit, std::optional<gax_base::Timestamp> since,
                  bool body) {
    MessageQuery q;
    q.mailbox = std::move(mailbox);
    q.limit = limit;
    q.since = since;
    q.include_body = body;
    return q;
  };
  const C cases[] = {
      {query(std::nullopt, 50, std::nullopt, false), "$top=50&$orderby=receivedDateTime%20desc&" + select},
      {query("InBoX", 0, std::nullopt, false), "$top=1&$orderby=receivedDateTime%20desc&" + select},
      {query(std::nullopt, 1000, std::nullopt, true), "$top=500&$orderby=receivedDateTime%20desc&" + select + ",body"},
      {query(std::nullopt, 50, ts("2024-03-01T12:30:15.75+02:00"), false),
       "$top=50&$orderby=receivedDateTime%20desc&" + select + "&$filter=receivedDateTime%20ge%202024-03-01T10:30:15Z"},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on(std::string(kInboxPath), {json_reply(200, page_of({boost::json::object{{"id", "m"}}}))});
    auto got = list_messages(*f.client(), c.q);
    auto seen = f.cloud.requests_to(kInboxPath);
    ASSERT_EQ(seen.size(), 1u) << w(got);
    EXPECT_EQ(seen[0].query, c.query);
    // The summaries carry the mailbox text asked for.
    EXPECT_EQ(got["messages"].as_array()[0].as_object().at("mailbox"), Json(c.q.mailbox.value_or("INBOX")));
    EXPECT_EQ(f.cloud.server.requests().size(), 1u) << "no folder walk for the inbox";
  }
}

// A folder page of Graph's shape.
std::string folders(std::initializer_list<std::tuple<std::string, std::string, int>> fs) {
  boost::json::array a;
  for (auto& [id, name, children] : fs)
    a.push_back(boost::json::object{{"id", id},
                                    {"displayName", name},
                                    {"childFolderCount", children},
                                    {"unreadItemCount", 1},
                                    {"totalItemCount", 2}});
  return page_of(std::move(a));
}

TEST(MailMessages, ANamedMailboxIsResolvedByIdThenFullNameThenDisplayName) {
  struct C {
    std::string mailbox;
    std::string folder;  // the id listed, or "" for no match
  };
  const C cases[] = {{"Archive/2024", "F2"}, {"archive/2024", "F2"}, {"2024", "F2"}, {"other", "F3"},
                     {"F3", "F3"},           {"Archive", "F1"},      {"Nope", ""}};
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on("/v1.0/me/mailFolders",
               {json_reply(200, folders({{"X", "F3", 0}, {"F1", "Archive", 1}, {"F3", "Other", 0}}))});
    f.cloud.on("/v1.0/me/mailFolders/F1/childFolders", {json_reply(200, folders({{"F2", "2024", 0}}))});
    f.cloud.on("/v1.0/me/mailFolders/F2/messages", {json_reply(200, page_of({}))});
    f.cloud.on("/v1.0/me/mailFolders/F3/messages", {json_reply(200, page_of({}))});
    f.cloud.on("/v1.0/me/mailFolders/F1/messages", {json_reply(200, page_of({}))});
    MessageQuery q;
    q.mailbox = c.mailbox;
    auto got = list_messages(*f.client(), q);
    if (c.folder.empty()) {
      EXPECT_EQ(got["reason"],
                Json("Microsoft Graph request failed: no mail folder named Nope \u2014 list them with mail.mailboxes"));
    } else {
      EXPECT_EQ(got["available"], Json(true)) << c.mailbox << w(got);
      EXPECT_EQ(f.cloud.requests_to("/v1.0/me/mailFolders/" + c.folder + "/messages").size(), 1u) << c.mailbox;
    }
  }
}

// A named mailbox costs a walk of the folders and the listing: one read of the keychain in all.
TEST(MailMessages, AListingReadsTheStoredTokenOnce) {
  Fixture f;
  testing_cloud::CountedKeychain keychain;
  keychain.put("GAX_MSGRAPH_TOKEN", "K");
  f.cloud.on("/v1.0/me/mailFolders", {json_reply(200, folders({{"F1", "Archive", 1}}))});
  f.cloud.on("/v1.0/me/mailFolders/F1/childFolders", {json_reply(200, folders({{"F2", "2024", 0}}))});
  f.cloud.on("/v1.0/me/mailFolders/F2/messages", {json_reply(200, page_of({}))});
  MessageQuery q;
  q.mailbox = "Archive/2024";
  auto got = list_messages(*f.client(keychain.keeper), q);
  EXPECT_EQ(got["available"], Json(true)) << w(got);
  const auto sent = f.cloud.server.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer K") << r.target;
  EXPECT_EQ(keychain.reads(), 1);
}

TEST(MailFolders, TheWalkIsBreadthFirstAndStopsBelowTheNinthLevel) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/mailFolders", {json_reply(200, folders({{"L0", "l0", 1}, {"Empty", "e", 0}}))});
  for (int i = 0; i < 10; ++i)
    f.cloud.on("/v1.0/me/mailFolders/L" + std::to_string(i) + "/childFolders",
               {json_reply(200, folders({{"L" + std::to_string(i + 1), "l" + std::to_string(i + 1), 1}}))});
  auto g = f.client();
  auto tree = msgraph::folder_tree(*g);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 10u);  // two top-level folders, then eight deeper levels of one
  EXPECT_EQ((*tree)[1].id, "Empty");
  EXPECT_EQ(tree->back().full_name, "l0/l1/l2/l3/l4/l5/l6/l7/l8");
  EXPECT_TRUE(f.cloud.requests_to("/v1.0/me/mailFolders/L8/childFolders").empty());
  EXPECT_TRUE(f.cloud.requests_to("/v1.0/me/mailFolders/Empty/childFolders").empty());
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me/mailFolders")[0].query, "$top=200");

  auto boxes = list_mailboxes(*g);
  EXPECT_EQ(gax_json::write(boxes["mailboxes"].as_array()[0]),
            R"({"account_id":"msgraph","full_name":"l0","name":"l0","total":2,"unread":1})");
}

TEST(MailFolders, AFailedChildRequestIsDroppedAndTheBudgetEndsTheWalk) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/mailFolders", {json_reply(200, folders({{"Bad", "b", 2}, {"Good", "g", 1}}))});
  f.cloud.on("/v1.0/me/mailFolders/Good/childFolders", {json_reply(200, folders({{"Kid", "k", 0}}))});
  auto tree = msgraph::folder_tree(*f.client());
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 3u);
  EXPECT_EQ((*tree)[2].full_name, "g/k");

  // 70 top-level folders with children: the walk stops asking at the budget of 64 requests.
  Fixture g;
  g.env["GAX_MSGRAPH_TOKEN"] = "t";
  boost::json::array many;
  for (int i = 0; i < 70; ++i)
    many.push_back(boost::json::object{{"id", "F" + std::to_string(i)}, {"childFolderCount", 1}});
  g.cloud.on("/v1.0/me/mailFolders", {json_reply(200, page_of(many))});
  auto t = msgraph::folder_tree(*g.client());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 70u);
  EXPECT_EQ(g.cloud.server.requests().size(), msgraph::kRequestBudget);
}

TEST(MailBody, ContentTypeAndTheCut) {
  struct C {
    std::string body;
    std::string content_type;
    std::size_t chars;
    bool truncated;
  };
  const std::string long_text(kBodyChars + 1, 'b');
  const C cases[] = {
      {R"({"body":{"contentType":"HTML","content":"<p>x</p>"}})", "html", 8, false},
      {R"({"body":{"contentType":"Text","content":")" + long_text + "\"}}", "text", kBodyChars, true},
      {R"({"body":{}})", "text", 0, false},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on("/v1.0/me/messages/id%3A1", {json_reply(200, c.body)});
    auto got = mail::message_body(*f.client(), "msgraph:id:1");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], Json("msgraph:id:1"));
    EXPECT_EQ((*got)["content_type"], Json(c.content_type));
    EXPECT_EQ((*got)["truncated"], Json(c.truncated));
    EXPECT_EQ((*got)["body"].is_null() ? 0u : (*got)["body"].as_string().size(), c.chars);
    EXPECT_EQ(f.cloud.requests_to("/v1.0/me/messages/id%3A1")[0].query, "$select=body");
  }
}

TEST(MailBody, IdsThatDoNotRouteAreErrors) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  auto g = f.client();
  auto mailapp = mail::message_body(*g, "mailapp:YQ:Yg:42");
  ASSERT_FALSE(mailapp);
  EXPECT_EQ(
      mailapp.error().display(),
      "integration backend error: message id mailapp:YQ:Yg:42 belongs to the macOS Mail.app backend, which is not "
      "available on this platform");
  auto bad = mail::message_body(*g, "imap:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "integration backend error: not a GAX mail message id: imap:1");
  EXPECT_TRUE(f.cloud.server.requests().empty());
}

// Ids, the caller's and those a reply names, are one path segment of the request line: a message
// id cannot reach another collection, nor a folder id of a reply another folder's listing.
TEST(GraphIds, MessageAndFolderIdsStayOneSegmentOfTheRequestLine) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/mailFolders", {json_reply(200, folders({{"f/../../events", "odd", 1}, {"..", "dots", 1}}))});
  auto g = f.client();
  EXPECT_TRUE(mail::message_body(*g, "msgraph:m1/../../events/e1?$x=1"));
  EXPECT_TRUE(msgraph::folder_tree(*g));
  EXPECT_EQ(f.cloud.request_lines(), (std::vector<std::string>{
                                         "GET /v1.0/me/messages/m1%2F..%2F..%2Fevents%2Fe1%3F%24x%3D1?$select=body",
                                         "GET /v1.0/me/mailFolders?$top=200",
                                         "GET /v1.0/me/mailFolders/f%2F..%2F..%2Fevents/childFolders?$top=200",
                                         "GET /v1.0/me/mailFolders/%2E%2E/childFolders?$top=200",
                                     }));
}

TEST(MessageIds, Decoding) {
  struct C {
    std::string id;
    std::string want;  // "graph:<id>", "mailapp:<account>|<mailbox>|<message>", or "" for refused
  };
  const C cases[] = {
      {"msgraph:AAMk=", "graph:AAMk="},
      {"msgraph:a:b:c", "graph:a:b:c"},
      {"msgraph:", ""},
      {"nocolon", ""},
      {"imap:1", ""},
      {"mailapp:YQ:Yg:m:1", "mailapp:a|b|m:1"},
      {"mailapp:YQ::m", "mailapp:a||m"},
      {"mailapp:YQ:Yg:", ""},
      {"mailapp:YQ:Yg", ""},
      {"mailapp:YR:Yg:m", ""},
      {"mailapp:YQ=:Yg:m", ""},
      {"mailapp:_w:Yg:m", ""},
  };
  for (const C& c : cases) {
    auto r = decode_message_id(c.id);
    std::string got;
    if (r) {
      if (auto* g = std::get_if<GraphRef>(&*r))
        got = "graph:" + g->id;
      else {
        auto& m = std::get<MailAppRef>(*r);
        got = "mailapp:" + m.account + "|" + m.mailbox + "|" + m.message;
      }
    } else {
      EXPECT_EQ(r.error().text, "not a GAX mail message id: " + c.id);
    }
    EXPECT_EQ(got, c.want) << c.id;
  }
  EXPECT_EQ(unb64("w6k"), "\u00e9");
  EXPECT_EQ(unb64(""), "");
  EXPECT_EQ(unb64("-_8"), std::nullopt);  // 0xfb 0xff: not UTF-8
}

TEST(MailSend, SendingAndDrafts) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/me/sendMail", {json_reply(202, "")});
  f.cloud.on("/v1.0/me/messages", {json_reply(201, R"({"id":"D1"})"), json_reply(201, "")});
  auto g = f.client();
  SendRequest r{"acct", {"a@x"}, {}, {}, "S", "B", false};
  EXPECT_EQ(w(send(*g, r)), R"({"available":true,"backend":"msgraph","message_id":null,"reason":null,"sent":true})");
  EXPECT_EQ(
      f.cloud.requests_to("/v1.0/me/sendMail")[0].body,
      R"({"message":{"body":{"content":"B","contentType":"text"},"subject":"S","toRecipients":[{"emailAddress":{"address":"a@x"}}]},"saveToSentItems":true})");
  r.draft_only = true;
  r.cc = {"c@x"};
  EXPECT_EQ(w(send(*g, r)), R"({"available":true,"backend":"msgraph","message_id":"D1","reason":null,"sent":true})");
  EXPECT_EQ(
      f.cloud.requests_to("/v1.0/me/messages")[0].body,
      R"({"body":{"content":"B","contentType":"text"},"ccRecipients":[{"emailAddress":{"address":"c@x"}}],"subject":"S","toRecipients":[{"emailAddress":{"address":"a@x"}}]})");
  auto empty = send(*g, r);
  EXPECT_EQ(empty["sent"], Json(false));
  EXPECT_EQ(empty["reason"], Json("Microsoft Graph returned malformed data: draft returned no body"));
}

TEST(MailRecords, RequestsReadStrictly) {
  auto q = gax_json::from_str<MessageQuery>(R"({"mailbox":"Archive","since":"2024-01-01T00:00:00-05:00","x":1})");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->limit, 50u);
  EXPECT_EQ(gax_base::format_rfc3339(*q->since), "2024-01-01T05:00:00Z");
  struct C {
    std::string json;
    std::string error;
  };
  const C cases[] = {
      {R"({"account_id":"a","subject":"s","body":"b"})", "missing field `to` at line 1 column 43"},
      {R"({"account_id":"a","to":[],"to":[],"subject":"s","body":"b"})", "duplicate field `to`"},
      {R"([])", "invalid length 0, expected struct SendRequest with 7 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct SendRequest"},
  };
  for (const C& c : cases) {
    auto r = gax_json::from_str<SendRequest>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

}  // namespace
}  // namespace gax_personal::mail
