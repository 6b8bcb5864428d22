#include "gax_context/work_context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gax_context/internal/work_context_toml.hpp"

namespace gax_context {
namespace {

constexpr const char* kOk = "ok";
constexpr const char* kAuthority = "invalid credential authority";
constexpr const char* kCanonical = "credential context requires a canonical authority and account";
constexpr const char* kOrganization = "credential context requires a canonical organization id";

std::string validate(std::string api_base, std::string account = "acct",
                     std::optional<std::string> org = std::nullopt) {
  WorkContext c{std::move(api_base), std::move(account), std::move(org)};
  auto r = c.validate();
  return r ? kOk : r.error();
}

struct UrlCase {
  std::string api_base;
  std::string expected;
};

TEST(WorkContextValidate, Authorities) {
  const std::vector<UrlCase> cases = {
      {"https://api.example.com/v1", kOk},
      {"https://api.example.com/v1/", kCanonical},  // parses, but ends with a slash
      {"https://api.example.com", kOk},
      {"https://api.example.com:8443/base", kOk},
      {"HTTPS://API.Example.COM", kOk},
      {"http://127.0.0.1:8080", kOk},
      {"http://127.9.8.7", kOk},
      {"http://localhost", kOk},
      {"http://LOCALHOST:3000/x", kOk},
      {"http://[::1]:9000", kOk},
      {"http://[0:0:0:0:0:0:0:1]", kOk},
      {"http://2130706433", kOk},   // 127.0.0.1 as one number
      {"http://0x7f.1", kOk},       // hexadecimal shorthand of 127.0.0.1
      {"http://%6cocalhost", kOk},  // percent-encoded host
      {"http://192.168.1.10", kCanonical},
      {"http://10.0.0.1:8080", kCanonical},
      {"http://example.com", kCanonical},
      {"http://localhost.example.com", kCanonical},
      {"http://[::ffff:127.0.0.1]", kCanonical},
      {"http://128.0.0.1", kCanonical},
      {"ws://127.0.0.1", kCanonical},
      {"ftp://localhost", kCanonical},
      {"file:///tmp/x", kCanonical},
      {"mailto:a@example.com", kCanonical},
      {"https://user@example.com", kCanonical},
      {"https://user:pw@example.com", kCanonical},
      {"https://:pw@example.com", kCanonical},
      {"https://example.com?", kCanonical},
      {"https://example.com?a=1", kCanonical},
      {"https://example.com#", kCanonical},
      {"https://example.com/p#frag", kCanonical},
      {"not a url", kAuthority},
      {"", kAuthority},
      {"/relative/path", kAuthority},
      {"https://", kAuthority},
      {"https://exa mple.com", kAuthority},
      {"https://example.com:99999", kAuthority},
      {"https://example.com:80a", kAuthority},
      {"http://256.0.0.1", kAuthority},
      {"http://1.2.3.4.5", kAuthority},
      {"http://[::1", kAuthority},
      {"http://[::g]", kAuthority},
      {"https://user@", kAuthority},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.api_base), c.expected) << c.api_base;
}

TEST(WorkContextValidate, AccountsAndOrganisationsInOrder) {
  const std::string ok_base = "https://api.example.com";
  EXPECT_EQ(validate(ok_base, std::string(256, 'a')), kOk);
  EXPECT_EQ(validate(ok_base, std::string(257, 'a')), kCanonical);
  EXPECT_EQ(validate(ok_base, ""), kCanonical);
  EXPECT_EQ(validate(ok_base, "inner space ok"), kOk);
  EXPECT_EQ(validate(ok_base, "trailing "), kCanonical);
  EXPECT_EQ(validate(ok_base, "\u00a0leading"), kCanonical);
  EXPECT_EQ(validate(ok_base, "ideographic\u3000"), kCanonical);
  EXPECT_EQ(validate(ok_base, "caf\u00e9"), kOk);

  EXPECT_EQ(validate(ok_base, "acct", std::nullopt), kOk);
  EXPECT_EQ(validate(ok_base, "acct", ""), kOrganization);
  EXPECT_EQ(validate(ok_base, "acct", std::string(256, 'o')), kOk);
  EXPECT_EQ(validate(ok_base, "acct", std::string(257, 'o')), kOrganization);
  EXPECT_EQ(validate(ok_base, "acct", "org one"), kOrganization);
  EXPECT_EQ(validate(ok_base, "acct", "Org_1.prod-eu"), kOk);

  // The first failing step is the one reported.
  EXPECT_EQ(validate("::bad::", "acct", "bad org"), kAuthority);
  EXPECT_EQ(validate(ok_base, "acct ", "bad org"), kCanonical);
}

TEST(OrganizationId, Rules) {
  for (std::string ok : {std::string("a"), std::string("A-z_0.9"), std::string(256, 'x')})
    EXPECT_TRUE(validate_organization_id(ok)) << ok;
  for (std::string bad : {std::string(), std::string(257, 'x'), std::string("a b"), std::string("a/b"),
                          std::string("a:b"), std::string("\u00e9")}) {
    EXPECT_FALSE(validate_organization_id(bad)) << bad;
  }
  EXPECT_EQ(validate_organization_id("a b").error(),
            "`a b` is not a canonical organization id (letters, digits, `.`, `_`, `-`)");
}

TEST(WorkContextJson, ReadingAndWriting) {
  auto c = work_context_from_json(R"({"account_id":"a","api_base":"https://x.example","organization_id":null})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->organization_id);
  EXPECT_EQ(to_json(*c), R"({"api_base":"https://x.example","account_id":"a"})");
  c->organization_id = "o";
  EXPECT_EQ(to_json(*c), R"({"api_base":"https://x.example","account_id":"a","organization_id":"o"})");
  EXPECT_EQ(to_json_pretty(*c),
            "{\n  \"api_base\": \"https://x.example\",\n  \"account_id\": \"a\",\n  \"organization_id\": \"o\"\n}");
  EXPECT_EQ(gax_json::write(gax_json::to_value(*c)),
            R"({"account_id":"a","api_base":"https://x.example","organization_id":"o"})");

  auto arr = work_context_from_json(R"(["https://x.example","a"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->account_id, "a");
  EXPECT_FALSE(arr->organization_id);
  ASSERT_TRUE(work_context_from_json(R"(["https://x.example","a",null])"));

  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"api_base":"https://x","account_id":"a","extra":1})",
       "unknown field `extra`, expected one of `api_base`, `account_id`, `organization_id`"},
      {R"({"api_base":"https://x"})", "missing field `account_id`"},
      {R"({"api_base":"https://x","account_id":"a","api_base":"y"})", "duplicate field `api_base`"},
      {R"({"api_base":5,"account_id":"a"})", "invalid type: integer `5`, expected a string"},
      {R"({"api_base":"h","account_id":"a","organization_id":{}})", "invalid type: map, expected a string"},
      {R"(["https://x"])", "invalid length 1, expected struct WorkContext with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected struct WorkContext with 3 elements"},
      {R"(["a","b",null,5,[6]])", "invalid length 5, expected struct WorkContext with 3 elements"},
      {R"(["a","b",null,)", "EOF while parsing a value"},
      {R"(["a","b",null,])", "trailing comma"},
      {R"(["a","b",null,5 x])", "expected `,` or `]`"},
      {R"("https://x")", "invalid type: string \"https://x\", expected struct WorkContext"},
      {R"(null)", "invalid type: null, expected struct WorkContext"},
  };
  for (const auto& [input, error] : errors) {
    auto r = work_context_from_json(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().text, error) << input;
  }
  auto long_array = work_context_from_json(" [\"a\",\"b\",\"c\",\"d\"] ");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message(),
            "invalid length 4, expected struct WorkContext with 3 elements at line 1 column 18");
  auto long_value = gax_json::from_value<WorkContext>(gax_json::parse(R"(["a","b","c","d"])").value());
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().message(), "invalid length 4, expected struct WorkContext with 3 elements");
}

TEST(WorkContextToml, DocumentsTablesAndArrays) {
  auto c = work_context_from_toml("api_base = \"https://x.example\"\naccount_id = \"a\"\norganization_id = \"o\"\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->organization_id, "o");
  EXPECT_EQ(to_toml(*c), "api_base = \"https://x.example\"\naccount_id = \"a\"\norganization_id = \"o\"\n");
  auto back = work_context_from_toml(to_toml(WorkContext{"https://q\"x", "a\\b\n\x01", std::nullopt}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->api_base, "https://q\"x");
  EXPECT_EQ(back->account_id, "a\\b\n\x01");

  auto extra = work_context_from_toml("api_base = \"h\"\naccount_id = \"a\"\nother = 1\n");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text, "unknown field `other`, expected one of `api_base`, `account_id`, `organization_id`");
  auto typed = work_context_from_toml("api_base = 5\naccount_id = \"a\"\n");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text, "invalid type: integer `5`, expected a string");
  auto broken = work_context_from_toml("api_base = \n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().line, 1);

  // Inside a larger manifest: a table or an array by position.
  auto doc = toml::parse(
      "[agent]\nwork_context = [\"https://x.example\", \"a\"]\n[ctx]\napi_base = \"https://y\"\naccount_id = \"b\"\n");
  auto from_array = work_context_from_toml_node(*doc["agent"]["work_context"].node());
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->api_base, "https://x.example");
  auto from_table = work_context_from_toml_node(*doc["ctx"].node());
  ASSERT_TRUE(from_table);
  EXPECT_EQ(from_table->account_id, "b");
  const toml::table t = to_toml_table(*from_table);
  EXPECT_EQ(t["api_base"].value<std::string>(), "https://y");
  EXPECT_FALSE(t.contains("organization_id"));
  auto four = toml::parse("work_context = [\"https://x.example\", \"a\", \"o\", \"p\"]\n");
  auto from_long = work_context_from_toml_node(*four["work_context"].node());
  ASSERT_FALSE(from_long);
  EXPECT_EQ(from_long.error().text, "invalid length 4, expected struct WorkContext with 3 elements");
}

TEST(WorkContext, EqualityAndOrdering) {
  const WorkContext a{"https://x", "Acct", std::nullopt};
  const WorkContext b{"https://x", "acct", std::nullopt};
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);  // 'A' sorts before 'a'
  EXPECT_LT((WorkContext{"https://x", "a", std::nullopt}), (WorkContext{"https://x", "a", ""}));
  EXPECT_LT((WorkContext{"https://x", "a", "o"}), (WorkContext{"https://x", "ab", std::nullopt}));
  EXPECT_LT((WorkContext{"https://x", "z", "o"}), (WorkContext{"https://y", "a", std::nullopt}));
  EXPECT_LT((WorkContext{"https://x", "a\x7f", std::nullopt}), (WorkContext{"https://x", "a\xc3\xa9", std::nullopt}));
  EXPECT_EQ((WorkContext{"h", "a", "o"}), (WorkContext{"h", "a", "o"}));
  std::set<WorkContext> set = {b, a, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->account_id, "Acct");
}

}  // namespace
}  // namespace gax_context
