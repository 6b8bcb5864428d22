#include "gax_daemon_client/internal/proxy_params.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client {
namespace {

using boost::json::parse;

TEST(ProxyParams, CallJsonParsesSendsAndWritesSorted) {
  ::unsetenv("GAX_AUTH_TOKEN");
  testing::TempDir empty;
  ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  testing::ScriptedDaemon d(
      parse(R"({"methods": {"m": {"result": {"z": 1, "a": [true, null]}}, "e": {"echo": true}}})"));
  auto c = DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  auto bad = gax_async::block_on(call_json(c, "m", "{"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid m params JSON: EOF while parsing an object")) << bad.error();
  EXPECT_EQ(d.count_events("connect"), 0);  // nothing sent
  EXPECT_EQ(gax_async::block_on(call_json(c, "m", " {} ")).value(), R"({"a":[true,null],"z":1})");
  EXPECT_EQ(gax_async::block_on(call_json(c, "e", "null")).value(), "null");
  EXPECT_EQ(parse(d.received("e")[0]).at("params"), nullptr);
}

TEST(ProxyParams, Builders) {
  EXPECT_EQ(gax_json::write(state_params({{"k", 1}}, "acme")), R"({"k":1,"tenant_id":"acme"})");
  EXPECT_EQ(gax_json::write(state_params({{"tenant_id", "old"}}, "new")), R"({"tenant_id":"new"})");
  EXPECT_EQ(gax_json::write(state_params({}, "")), "{}");
  EXPECT_EQ(gax_json::write(state_params({}, std::nullopt)), "{}");
  EXPECT_EQ(gax_json::write(state_params({}, " ")), R"({"tenant_id":" "})");
  EXPECT_EQ(gax_json::write(utility_set_params(0.5, std::nullopt)), R"({"utility_weight":0.5})");
  EXPECT_EQ(gax_json::write(utility_set_params(0.5, 0.1)), R"({"utility_exploration":0.1,"utility_weight":0.5})");
  EXPECT_EQ(gax_json::write(utility_set_params(std::numeric_limits<double>::infinity(), NAN)),
            R"({"utility_exploration":null,"utility_weight":null})");
}

TEST(ProxyParams, ReplyReaders) {
  EXPECT_EQ(granted_tier_from("permission.get_tier", parse(R"({"granted_tier":"full"})")).value(), "full");
  EXPECT_EQ(granted_tier_from("permission.get_tier", parse(R"({"granted_tier":3,"b":1})")).error(),
            "permission.get_tier response holds no string 'granted_tier' (a reply of 24 bytes)");
  EXPECT_TRUE(decode_skill_import_receipt(parse(R"({"imported":true})")).value());
  EXPECT_FALSE(decode_skill_import_receipt(parse(R"({"imported":false,"pending_approval":null})")).value());
  EXPECT_FALSE(decode_skill_import_receipt(parse(R"({"imported":false})")).value());
  EXPECT_EQ(
      decode_skill_import_receipt(parse(R"({"imported":false,"pending_approval":false})")).error(),
      "skill import awaits original receiver approval; use daemon_call for the complete skill.import review receipt "
      "(a reply of 43 bytes)");
  EXPECT_EQ(decode_skill_import_receipt(parse(R"({"imported":"true"})")).error(),
            "skill.import response holds no boolean 'imported' (a reply of 19 bytes)");
  // A reply may carry a credential: no fault text quotes any part of it.
  for (const char* reply :
       {R"({"granted_tier":{"token":"sk-live-4f9a8b7c6d5e"}})", R"({"imported":"sk-live-4f9a8b7c6d5e"})",
        R"({"imported":false,"pending_approval":{"token":"sk-live-4f9a8b7c6d5e"}})"}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(granted_tier_from("permission.get_tier", parse(reply)).error().find("sk-live-"), std::string::npos);
    EXPECT_EQ(decode_skill_import_receipt(parse(reply)).error().find("sk-live-"), std::string::npos);
  }
}

}  // namespace
}  // namespace gax_daemon_client
