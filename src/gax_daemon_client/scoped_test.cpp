#include "gax_daemon_client/scoped.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_daemon_client {
namespace {

using boost::json::object;
using boost::json::parse;
using boost::json::value;

const gax_context::WorkContext kCtx{"https://api.example.com", "acct-1", std::nullopt};
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::shared_ptr<gax_testing::ManualClock> at(std::uint64_t ms) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  return clock;
}

value receipt(std::function<void(object&)> edit = {}) {
  object r{{"token", "bearer-1"},
           {"consumer_id", "c-1"},
           {"role", "inference_consumer"},
           {"parent_agent_id", "agent-1"},
           {"resource_key", "context-private:work-42"},
           {"work_context", object{{"api_base", "https://api.example.com"}, {"account_id", "acct-1"}}},
           {"methods", boost::json::array{"infer", "classify"}},
           {"issued_at_ms", kNow - 1000},
           {"expires_at_ms", kNow + 60000}};
  if (edit) edit(r);
  return r;
}

std::string make_error(value r, std::uint64_t now = kNow) {
  auto c = ScopedConsumer::create(std::move(r), "agent-1", "context-private:work-42", kCtx, at(now));
  return c ? "" : c.error();
}

const std::string kNoCred = "consumer issuance receipt lacks a bounded credential";
const std::string kMalformed = "malformed consumer issuance receipt";
const std::string kMismatch = "consumer receipt does not match the original ownership and bounded inference scope";
const std::string kExpired = "consumer expired or clock changed; request a new original-context grant";

TEST(ScopedConsumer, ReceiptValidation) {
  struct Case {
    const char* name;
    std::function<void(object&)> edit;
    std::string expected;
  };
  auto set = [](const char* k, value v) { return [k, v](object& o) { o[k] = v; }; };
  const std::vector<Case> cases = {
      {"valid", {}, ""},
      {"token 4096", set("token", value(std::string(4096, 't'))), ""},
      {"token 4097", set("token", value(std::string(4097, 't'))), kNoCred},
      {"empty token", set("token", ""), kNoCred},
      {"token newline", set("token", "abc\n"), kNoCred},
      {"numeric token", set("token", 5), kNoCred},
      {"extra member", set("extra", 1), kMalformed},
      {"float time", set("issued_at_ms", 1.5), kMalformed},
      {"missing time", [](object& o) { o.erase("issued_at_ms"); }, kMalformed},
      {"dup methods", set("methods", parse(R"(["infer","infer"])")), kMismatch},
      {"no methods", set("methods", parse("[]")), kMismatch},
      {"cancel alone", set("methods", parse(R"(["infer.cancel"])")), kMismatch},
      {"cancel+stream", set("methods", parse(R"(["infer.cancel","infer_stream"])")), ""},
      {"ungrantable", set("methods", parse(R"(["embed"])")), kMismatch},
      {"lifetime 900000", [](object& o) { o["expires_at_ms"] = kNow - 1000 + 900000; }, ""},
      {"lifetime 900001", [](object& o) { o["expires_at_ms"] = kNow - 1000 + 900001; }, kMismatch},
      {"issued 0", [](object& o) { o["issued_at_ms"] = 0; }, kMismatch},
      {"long id", set("consumer_id", value(std::string(257, 'c'))), kMismatch},
      {"spaced id", set("consumer_id", " c"), kMismatch},
      {"other parent", set("parent_agent_id", "agent-2"), kMismatch},
      {"wrong role", set("role", "admin"), kMismatch},
      {"other context", set("work_context", parse(R"({"api_base":"https://api.example.com","account_id":"acct-2"})")),
       kMismatch},
      {"future window",
       [](object& o) {
         o["issued_at_ms"] = kNow + 10;
         o["expires_at_ms"] = kNow + 20;
       },
       kExpired},
  };
  for (const auto& c : cases) EXPECT_EQ(make_error(receipt(c.edit)), c.expected) << c.name;
  EXPECT_EQ(make_error(parse("[1]")), kNoCred);
  // The prefix alone passes the prefix rule (but must equal the expected key).
  auto bare = ScopedConsumer::create(receipt([](object& o) { o["resource_key"] = "context-private:work-"; }), "agent-1",
                                     "context-private:work-", kCtx, at(kNow));
  EXPECT_TRUE(bare) << bare.error();
  auto other = ScopedConsumer::create(receipt([](object& o) { o["resource_key"] = "context-private:work_x"; }),
                                      "agent-1", "context-private:work_x", kCtx, at(kNow));
  EXPECT_EQ(other.error(), kMismatch);
}

TEST(ScopedConsumer, AdmissionAuthAndExpiry) {
  auto c = ScopedConsumer::create(receipt(), "agent-1", "context-private:work-42", kCtx, at(kNow)).value();
  EXPECT_TRUE(c.admit("infer"));
  EXPECT_EQ(c.admit("models.route").error(), "models.route is outside this consumer's issued inference scope");
  EXPECT_EQ(gax_json::write(c.auth_params()), R"({"consumer_id":"c-1","token":"bearer-1"})");
  auto echo = [](std::function<void(object&)> edit) {
    value r = receipt();
    r.as_object().erase("token");
    r.as_object()["ok"] = true;
    r.as_object()["auth_enabled"] = true;
    edit(r.as_object());
    return r;
  };
  EXPECT_TRUE(c.validate_auth(echo([](object& o) { o["methods"] = parse(R"(["classify","infer"])"); })));
  EXPECT_EQ(c.validate_auth(echo([](object& o) { o["auth_enabled"] = false; })).error(),
            "daemon did not acknowledge scoped consumer authentication");
  EXPECT_EQ(
      c.validate_auth(echo([](object& o) { o["methods"] = parse(R"(["classify","infer","infer_stream"])"); })).error(),
      "consumer ownership or permissions changed; request a new original-context grant");
  EXPECT_EQ(c.validate_auth(echo([](object& o) { o["token"] = "x"; })).error(),
            "malformed consumer authentication receipt");
  EXPECT_EQ(c.validate_auth(value(1)).error(), "malformed consumer authentication receipt");
  // The same receipt seen from a clock past its end.
  auto expired = ScopedConsumer::create(receipt(), "agent-1", "context-private:work-42", kCtx, at(kNow + 60000));
  EXPECT_EQ(expired.error(), kExpired);
}

TEST(ScopedConsumer, ExpiresWhenItsClockPassesTheWindow) {
  auto clock = at(kNow);
  auto c = ScopedConsumer::create(receipt(), "agent-1", "context-private:work-42", kCtx, clock).value();
  clock->advance(std::chrono::milliseconds(59999));
  EXPECT_TRUE(c.check_expiry());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(c.check_expiry().error(), kExpired);
}

TEST(ScopedConsumer, ScopedClientAuthenticatesAsTheConsumer) {
  ::unsetenv("GAX_AUTH_TOKEN");
  auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  value r = receipt([&](object& o) {
    o["issued_at_ms"] = now_ms - 1000;
    o["expires_at_ms"] = now_ms + 600000;
  });
  value echoed = r;
  echoed.as_object().erase("token");
  echoed.as_object()["ok"] = true;
  echoed.as_object()["auth_enabled"] = true;
  testing::ScriptedDaemon d(
      object{{"auth", object{{"result", echoed}}}, {"methods", object{{"infer", object{{"result", "y"}}}}}});
  auto consumer = ScopedConsumer::create(r, "agent-1", "context-private:work-42", kCtx, at(now_ms));
  ASSERT_TRUE(consumer) << consumer.error();
  auto c = DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  c->install_scoped_consumer(std::make_shared<ScopedConsumer>(std::move(*consumer)));
  // Outside the receipt: refused before any socket is opened.
  auto refused = gax_async::block_on(c->call("models.route", nullptr));
  EXPECT_EQ(refused.error(), "models.route is outside this consumer's issued inference scope");
  EXPECT_EQ(d.count_events("connect"), 0);
  EXPECT_EQ(gax_async::block_on(c->notify("x", nullptr)).error(),
            "scoped consumers cannot send application notifications");
  auto ok = gax_async::block_on(c->call("infer", nullptr));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(d.received("session.auth")[0],
            R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"consumer_id":"c-1","token":"bearer-1"}})");
  EXPECT_EQ(gax_json::write(*c->pinned_work_context()),
            R"({"account_id":"acct-1","api_base":"https://api.example.com"})");
  EXPECT_EQ(gax_async::block_on(c->call_host_management("session.clear_halt", nullptr)).error(),
            "supervised clients cannot acquire host-management authority");
}

}  // namespace
}  // namespace gax_daemon_client
