#include "gax_personal/adapters.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "gax_async/coro.hpp"
#include "gax_home/env.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/health.hpp"
#include "gax_personal/test_support.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_personal::adapters {
namespace {

struct Adapt {
  gax_testing::TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  Context context() {
    auto s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, home.path(), env});
    return Context{s.env, s.clock, s.http, s.processes, std::make_shared<MemorySecretKeeper>(), nullptr, {}, {}};
  }
};

std::string text(const Answer& a) { return a ? *a : "ERR " + a.error(); }

TEST(Adapters, RequestRecordsThatDoNotReadAreParseFailures) {
  Adapt a;
  auto c = a.context();
  struct C {
    Answer got;
    std::string prefix;
  };
  const C cases[] = {
      {mail_send(c, ""),
       R"(ERR {"code":"parse","message":"parse SendRequest: EOF while parsing a value at line 1 column 0"})"},
      {mail_messages(c, "[1"), R"(ERR {"code":"parse","message":"parse MessageQuery: )"},
      {mail_messages(c, R"({"since":"yesterday"})"), R"(ERR {"code":"parse","message":"parse MessageQuery: )"},
      {messages_send(c, R"({"recipient":"x"})"),
       R"(ERR {"code":"parse","message":"parse Messages SendRequest: missing field `body`)"},
      {messages_read(c, R"({"limit":1,"limit":2})"),
       R"(ERR {"code":"parse","message":"parse MessagesReadQuery: duplicate field `limit`)"},
      {messages_read(c, R"({"since":"yesterday"})"),
       R"(ERR {"code":"parse","message":"parse MessagesReadQuery.since: premature end of input"})"},
      {calendar_create_event(c, "{}"),
       R"(ERR {"code":"parse","message":"parse EventCreateInput: missing field `calendar_id`)"},
      {calendar_update_event(c, "[]"), R"(ERR {"code":"parse","message":"parse EventUpdateInput: )"},
  };
  for (const C& x : cases) EXPECT_TRUE(text(x.got).starts_with(x.prefix)) << text(x.got);
}

TEST(Adapters, QueryLimitsAbove500AreRefusedInPlainText) {
  Adapt a;
  auto c = a.context();
  EXPECT_EQ(text(messages_read(c, R"({"limit":501})")), "ERR invalid params: messages.read limit must not exceed 500");
  EXPECT_EQ(text(mail_messages(c, R"({"limit":501})")), "ERR invalid params: mail.messages limit must not exceed 500");
  auto fine = messages_read(c, R"({"limit":500,"since":"2026-01-02T03:04:05+02:00","extra":[1]})");
  ASSERT_TRUE(fine);
  EXPECT_EQ(
      *fine,
      R"({"available":false,"backend":"messages_app","messages":[],"reason":"Messages integration is only available through Messages.app automation on macOS."})");
  EXPECT_TRUE(messages_read(c, "{}"));
  EXPECT_TRUE(mail_messages(c, R"({"limit":500})"));
}

TEST(Adapters, MessageBodyErrorsAreFailureObjects) {
  Adapt a;
  EXPECT_EQ(text(mail_message_body(a.context(), "x")),
            R"(ERR {"code":"backend","message":"integration backend error: not a GAX mail message id: x"})");
}

TEST(Adapters, Permissions) {
  Adapt a;
  auto c = a.context();
  EXPECT_EQ(
      text(permission_domains(c)),
      R"({"domains":["browser","contacts","calendar","mail","accessibility","screen_capture","automation","camera","microphone","health_read"]})");
  EXPECT_EQ(text(permission_status(c, "Camera", std::nullopt)),
            R"(ERR {"code":"invalid_domain","message":"unknown permission domain: Camera"})");
  EXPECT_EQ(text(permission_status(c, "contacts", std::nullopt)),
            R"({"domain":"contacts","state":"not_applicable","target_bundle_id":null})");
  EXPECT_EQ(text(permission_request(c, "contacts", "com.x")), text(permission_status(c, "contacts", "com.x")));
  auto explained = permission_explain(c, "mail", std::nullopt);
  ASSERT_TRUE(explained);
  auto v = gax_json::parse(*explained).value().as_object();
  EXPECT_TRUE(v.at("fix").is_null());
  EXPECT_EQ(v.at("state"), "not_applicable");
  EXPECT_TRUE(explained->starts_with(R"({"domain":"mail","fix":null,"message":)"));
}

TEST(Adapters, AccountsList) {
  Adapt a;
  EXPECT_EQ(text(accounts_list(a.context())), R"({"accounts":[],"available":false,"provider":"none","reason":")" +
                                                  std::string(kNoAccountRegistry) + "\"}");
}

TEST(Adapters, AccountsOpenRunsTheSettingsProgram) {
  Adapt a;
  const std::string refused =
      R"(ERR {"code":"backend","message":"accounts backend failed: )" + std::string(kNoAccountSettings) + "\"}";
  a.env["PATH"] = (a.home / "bin").string();
  // No program on the path.
  EXPECT_EQ(text(gax_async::block_on(accounts_open(a.context(), std::nullopt))), refused);
  auto script =
      a.home.write("bin/gnome-control-center", "#!/bin/sh\n[ \"$1\" = online-accounts ] || exit 3\necho ran > '" +
                                                   (a.home / "ran").string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_EQ(text(gax_async::block_on(accounts_open(a.context(), "acct"))), R"({"opened":true})");
  EXPECT_TRUE(std::filesystem::exists(a.home / "ran"));
  a.home.write("bin/gnome-control-center", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(text(gax_async::block_on(accounts_open(a.context(), std::nullopt))), refused);
}

TEST(Adapters, AccountsOpenEndsOnStop) {
  Adapt a;
  a.env["PATH"] = (a.home / "bin").string() + ":/usr/bin:/bin";
  auto script = a.home.write("bin/gnome-control-center", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::stop_source stop;
  auto c = a.context();
  c.stop = stop.get_token();
  stop.request_stop();
  EXPECT_TRUE(text(gax_async::block_on(accounts_open(c, std::nullopt))).starts_with(R"(ERR {"code":"backend")"));
}

TEST(CalendarDates, TheLooseRule) {
  struct C {
    std::string_view text;
    std::string want;  // the date, or the reason
  };
  const C cases[] = {
      {"2024-03-07", "2024-03-07"},
      {"2024-3-7", "2024-03-07"},
      {" 2024- 3- 7", "2024-03-07"},
      {"2024-01-05T00:00:00", "trailing input"},
      {"2023-02-29", "input is out of range"},
      {"", "premature end of input"},
      {"2024", "premature end of input"},
      {"2024-01", "premature end of input"},
      {"2024/01/01", "input contains invalid characters"},
      {"x", "input contains invalid characters"},
      {"2024-13-01", "input is out of range"},
      {"2024-00-10", "input is out of range"},
      {"2024-01-32", "input is out of range"},
      {"+2024-01-01", "2024-01-01"},
  };
  for (const C& c : cases) {
    auto r = parse_calendar_date(c.text);
    EXPECT_EQ(r ? health::format_date(*r) : r.error(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace gax_personal::adapters
