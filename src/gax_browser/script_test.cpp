#include "gax_browser/script.hpp"

#include <gtest/gtest.h>

namespace gax_browser::script {
namespace {

TEST(BrowseScriptReader, ReadsEveryKindWithDefaults) {
  auto s = parse_script(R"({"operations":[
    {"op":"navigate","url":"http://x/"},
    {"op":"observe"},
    {"op":"click","element_id":"el_1","comment":"extra keys are ignored"},
    {"op":"type","element_id":"el_2","text":"hi"},
    {"op":"scroll","delta_y":-300},
    {"op":"keypress","key":"Enter"},
    {"op":"wait","condition":"page_loaded"},
    {"op":"set_cookies","cookies":[{"name":"a","value":"b","domain":"x"}]},
    {"op":"set_extra_headers","headers":{"X-A":"1"}},
    {"op":"set_local_storage","origin":"http://x","items":{"k":"v"}}
  ],"session_ref":null})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->operations.size(), 10u);
  EXPECT_FALSE(s->session_ref);
  const char* names[] = {
      "navigate",          "observe",          "click", "type", "scroll", "keypress", "wait", "set_cookies",
      "set_extra_headers", "set_local_storage"};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(op_name(s->operations[i]), names[i]);
  EXPECT_FALSE(std::get<op::Observe>(s->operations[1]).ocr);
  EXPECT_EQ(std::get<op::Scroll>(s->operations[4]).delta_y, -300);
  EXPECT_TRUE(std::get<op::Keypress>(s->operations[5]).modifiers.empty());
  EXPECT_EQ(std::get<op::Wait>(s->operations[6]).timeout_ms, 30000u);
  const CookieParam& c = std::get<op::SetCookies>(s->operations[7]).cookies.at(0);
  EXPECT_EQ(c.path, "/");
  EXPECT_FALSE(c.secure);
  EXPECT_FALSE(c.http_only);
  EXPECT_FALSE(c.same_site);
}

TEST(BrowseScriptReader, RefusesScriptsOfTheWrongShape) {
  struct Case {
    std::string_view text;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"not json", "expected"},
      {"{}", "missing field `operations`"},
      {R"({"operations":[],"comment":1})", "unknown field `comment`, expected `operations` or `session_ref`"},
      {R"({"operations":[{"url":"x"}]})", "missing field `op`"},
      {R"({"operations":[{"op":"fly"}]})", "unknown variant `fly`"},
      {R"({"operations":[{"op":"fly"}]})",
       "`navigate`, `observe`, `click`, `type`, `scroll`, `keypress`, `wait`, "
       "`set_cookies`, `set_extra_headers`, `set_local_storage`"},
      {R"({"operations":[{"op":"navigate"}]})", "missing field `url`"},
      {R"({"operations":[{"op":"scroll","delta_y":2147483648}]})", "expected i32"},
      {R"({"operations":[{"op":"wait","condition":"x","timeout_ms":-1}]})", "-1"},
      {R"({"operations":[{"op":"navigate","url":"a","url":"b"}]})", "duplicate field `url`"},
      {R"({"operations":{}})", "expected a sequence"},
      {R"([])", "struct BrowseScript"},
      {R"({"operations":[],"session_ref":{"service":"s"}})", "missing field `key`"},
      {R"({"operations":[{"op":"set_cookies","cookies":[{"name":"a","value":"b"}]}]})", "missing field `domain`"},
  };
  for (const Case& c : cases) {
    auto s = parse_script(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().find(c.message_part), std::string::npos) << c.text << " -> " << s.error();
  }
}

TEST(WaitConditions, ReadTheFourForms) {
  using K = WaitCondition::Kind;
  struct Case {
    std::string_view text;
    std::optional<K> kind;
    std::string_view arg;
  };
  const Case cases[] = {
      {"page_loaded", K::page_loaded, ""},
      {"url_changed", K::url_changed, ""},
      {"element_with_name:", K::element_with_name, ""},
      {"element_with_name:Sign in", K::element_with_name, "Sign in"},
      {"a11y_contains_text:a:b", K::a11y_contains_text, "a:b"},
      {"a11y_contains_text:", K::a11y_contains_text, ""},
      {"page_loaded ", std::nullopt, ""},
      {"PAGE_LOADED", std::nullopt, ""},
      {"element_with_name", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto w = parse_wait_condition(c.text);
    ASSERT_EQ(w.has_value(), c.kind.has_value()) << c.text;
    if (!w) continue;
    EXPECT_EQ(w->kind, *c.kind) << c.text;
    EXPECT_EQ(w->text, c.arg) << c.text;
    EXPECT_FALSE(w->role);
  }
}

TEST(Modifiers, MapNamesAndDropUnknownOnes) {
  EXPECT_EQ(map_modifiers({"Shift", "option", "CMD", "ctrl", "Control", "alt", "command", "meta"}),
            (std::vector<Modifier>{Modifier::Shift, Modifier::Meta, Modifier::Control, Modifier::Control, Modifier::Alt,
                                   Modifier::Meta, Modifier::Meta}));
}

struct SecretStub {
  std::optional<std::string> seen_service;
  std::string seen_key;
  std::expected<std::string, std::string> answer;
  SecretReader reader() {
    return [this](const std::optional<std::string>& service, const std::string& key) {
      seen_service = service;
      seen_key = key;
      return answer;
    };
  }
};

TEST(SessionBundles, ExpandIntoLeadingOperations) {
  SecretStub stub;
  stub.answer = R"({"cookies":[{"name":"a","value":"1","domain":"x"},{"name":"b","value":"2","domain":"x"},
                    {"name":"c","value":"3","domain":"x"}],
                    "headers":{"Authorization":"Bearer t"},
                    "local_storage":{"http://x":{"k":"v"},"http://y":{}},"other":1})";
  std::vector<BrowseOp> ops{op::Navigate{"http://x/"}};
  auto out = expand_session_ref(SessionRef{std::nullopt, "bundle"}, ops, stub.reader());
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(stub.seen_service);
  EXPECT_EQ(stub.seen_key, "bundle");
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ(std::get<op::SetCookies>((*out)[0]).cookies.size(), 3u);
  EXPECT_EQ(std::get<op::SetExtraHeaders>((*out)[1]).headers.at("Authorization"), "Bearer t");
  EXPECT_EQ(op_name((*out)[2]), "set_local_storage");
  EXPECT_EQ(op_name((*out)[3]), "set_local_storage");
  EXPECT_EQ(std::get<op::Navigate>((*out)[4]).url, "http://x/");
}

TEST(SessionBundles, EmptyBundleAddsNothingAndNoReferenceReadsNothing) {
  SecretStub stub;
  stub.answer = "{}";
  auto out = expand_session_ref(SessionRef{"svc", "k"}, {op::Observe{}}, stub.reader());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
  EXPECT_EQ(stub.seen_service, "svc");

  SecretStub untouched;
  auto same = expand_session_ref(std::nullopt, {op::Observe{}}, untouched.reader());
  ASSERT_TRUE(same);
  EXPECT_EQ(untouched.seen_key, "");
}

TEST(SessionBundles, FailuresCarryTheirPrefixes) {
  SecretStub missing;
  missing.answer = std::unexpected(std::string("secret not found"));
  auto a = expand_session_ref(SessionRef{std::nullopt, "k"}, {}, missing.reader());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "session_ref: secret not found");

  SecretStub bad;
  bad.answer = R"({"cookies":5})";
  auto b = expand_session_ref(SessionRef{std::nullopt, "k"}, {}, bad.reader());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("session_ref value is not a valid SessionBundle")) << b.error();
}

// The stored value is a secret: a value of the wrong shape is described, never quoted.
TEST(SessionBundles, AValueOfTheWrongShapeIsNeverQuoted) {
  const std::string token = "tok-SECRETSECRET";
  for (std::string value : {"\"" + token + "\"", "[\"" + token + "\"]", "{\"cookies\":\"" + token + "\"}",
                            "{\"headers\":{\"Authorization\":[\"" + token + "\"]}}",
                            "{\"cookies\":[{\"name\":\"" + token + "\",\"value\":1,\"domain\":\"x\"}]}",
                            "{\"local_storage\":{\"" + token + "\":5}}", "{\"" + token + "\"", token}) {
    SecretStub stub;
    stub.answer = value;
    auto r = expand_session_ref(SessionRef{std::nullopt, "k"}, {}, stub.reader());
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("session_ref value is not a valid SessionBundle")) << r.error();
    EXPECT_NE(r.error().find("expected a JSON object with the optional members \"cookies\""), std::string::npos)
        << r.error();
  }
}

}  // namespace
}  // namespace gax_browser::script
