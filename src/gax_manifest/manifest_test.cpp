#include "gax_manifest/manifest.hpp"

#include <gtest/gtest.h>

namespace gax_manifest {
namespace {

constexpr std::string_view kFull = R"(
[agent]
id = "echo"
name = "Echo"
version = ""
unknown_here = 1

[publisher]

[runtime]
gax_min_version = ">=0.50"

[lifecycle]
persistence = "disk"

[transport]
kind = "external_process"
command = "/usr/bin/echo"
args = ["a", "b"]
restart = "always"
max_restarts = 4294967295
method_allowlist = []
timeout_secs = 3

[transport.env]
b = "2"
a = "1"

[transport.work_context]
api_base = "https://api.example.com"
account_id = "acct"

[capabilities.required]
storage = ["persistent-kv"]
a2a = []

[capabilities.optional]
inference = ["embedding", "embedding"]
)";

TEST(ManifestToml, ReadsEverySectionWithDefaultsAndWritesTheStoredLayout) {
  auto m = AgentManifest::from_toml_str(kFull);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->agent.version, std::optional<std::string>(""));
  ASSERT_TRUE(m->publisher);
  EXPECT_FALSE(m->publisher->key_id);
  EXPECT_EQ(m->runtime->bundle_format_version, 1u);
  EXPECT_FALSE(m->lifecycle->stateful);
  const auto* t = m->external();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->restart, RestartPolicy::always);
  EXPECT_EQ(t->max_restarts, 4294967295u);
  EXPECT_EQ(t->backoff_secs, 5u);
  ASSERT_TRUE(t->method_allowlist);
  EXPECT_TRUE(t->method_allowlist->empty());
  EXPECT_EQ(t->env.begin()->first, "a");

  auto text = m->to_toml_string();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[agent]\nid = \"echo\"\nname = \"Echo\"\nversion = \"\"\n\n[publisher]\n\n[runtime]\n"
            "gax_min_version = \">=0.50\"\nbundle_format_version = 1\n\n[lifecycle]\nstateful = false\n"
            "persistence = \"disk\"\n\n[transport]\nkind = \"external_process\"\ncommand = \"/usr/bin/echo\"\n"
            "args = [\n    \"a\",\n    \"b\",\n]\nrestart = \"always\"\nmax_restarts = 4294967295\n"
            "backoff_secs = 5\nauto_start = false\ntoken = \"\"\nmethod_allowlist = []\n\n"
            "[transport.work_context]\napi_base = \"https://api.example.com\"\naccount_id = \"acct\"\n\n"
            "[transport.env]\na = \"1\"\nb = \"2\"\n\n[capabilities.required]\na2a = []\n"
            "storage = [\"persistent-kv\"]\n\n[capabilities.optional]\ninference = [\n    \"embedding\",\n"
            "    \"embedding\",\n]\n");
  auto back = AgentManifest::from_toml_str(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *m);
}

TEST(ManifestToml, ArraysAndStringsAreNotTakenForHeaders) {
  auto m = AgentManifest::from_toml_str(
      "[agent]\nid = \"a\"\nname = \"\"\"\n[\n\"\"\"\nx = [\n  [\n 1],\n]\n[transport]\nkind = \"pure_data\"\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->agent.name, "[\n");
  auto unicode = AgentManifest::from_toml_str(
      "\xef\xbb\xbf# caf\xc3\xa9\n[agent]\nid = \"\xc3\xa9\"\nname = '\xc3\xa9'\n[transport]\nkind = \"pure_data\"\n");
  ASSERT_TRUE(unicode) << unicode.error().message();
  EXPECT_EQ(unicode->agent.id, "\xc3\xa9");
  auto literal = AgentManifest::from_toml_str(
      "[agent]\nid = 'a\\b\"\xc3\xa9\xf0\x9f\x98\x80'\nname = '''\nx \"\"\" \xc3\xa9'''\n"
      "description = \"\"\"a\\\n   \xc3\xa9\"\"\"\n[transport]\nkind = \"pure_data\"\n");
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(literal->agent.id, "a\\b\"\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(literal->agent.name, "x \"\"\" \xc3\xa9");
  EXPECT_EQ(literal->agent.description, std::optional<std::string>("a\xc3\xa9"));
}

TEST(ManifestToml, AwkwardTextsAndKeysReadBack) {
  AgentManifest m;
  m.agent = {"a", "q\"uote\\ \t\n\x01\x7f é", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  ExternalProcessTransport t;
  t.env = {{"with space", "v"}, {"dotted.key", "w"}, {"", "empty"}};
  m.transport = t;
  m.capabilities = CapabilityDeclarations{};
  auto text = m.to_toml_string();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n[capabilities]\n"), std::string::npos);
  auto back = AgentManifest::from_toml_str(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ManifestToml, BackoffBeyondTomlIntegersIsRefusedByTheWriter) {
  auto m = manifest_from_json(
      R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","backoff_secs":18446744073709551615}})");
  ASSERT_TRUE(m);
  auto text = m->to_toml_string();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "manifest is not valid TOML: out-of-range value for u64 type");
}

struct BadToml {
  std::string_view text;
  std::string_view problem;
  std::string_view position;
};

TEST(ManifestToml, BadDocumentsGiveThePositionSnippetAndProblem) {
  const BadToml cases[] = {
      {"", "missing field `agent`", "line 1, column 1"},
      {"[agent]\nid = \"a\"\nname = \"A\"\n", "missing field `transport`", "line 1, column 1"},
      {"[agent]\nid = \"a\"\n[transport]\nkind = \"pure_data\"\n", "missing field `name`", "line 1, column 1"},
      {"[agent]\nid = \"a\"\nname = \"A\"\n\n[transport]\nkind = \"External_process\"\n",
       "unknown variant `External_process`, expected `pure_data` or `external_process`", "line 5, column 1"},
      {"[agent]\nid = \"a\"\nname = \"A\"\n[transport]\nkind = \"external_process\"\nrestart = \"on-failure\"\n",
       "unknown variant `on-failure`, expected one of `never`, `on_failure`, `always`", "line 4"},
      {"[agent]\nid = \"a\"\nname = \"A\"\n[transport]\nkind = \"external_process\"\nmax_restarts = -1\n",
       "invalid value: integer `-1`, expected u32", "line 4"},
      {"[agent]\nid = \"a\"\nname = \"A\"\n[transport]\nkind = \"external_process\"\nenv = { a = 1 }\n",
       "invalid type: integer `1`, expected a string", "line 4"},
      {"[agent]\nid = \"a\"\nname = \"A\"\n[transport]\nno_kind = 1\n", "missing field `kind`", "line 4"},
      {"[agent]\nid = \"a\"\nid = \"b\"\n", "", "line 3"},
      {"[agent\n", "", "line 1"},
      // Headers whose key cannot start where it does are refused before the parser sees them.
      {"[\nx = 1\n", "invalid table header: expected a key", "line 1, column 2"},
      {"a = 1\n[[ =]]\n", "invalid table header: expected a key", "line 2, column 4"},
      {"a = \"\"\"\n[x\n\"\"\"\n[.", "invalid table header: expected a key", "line 4, column 2"},
      {"\xef\xbb\xaf{", "unexpected character outside a string", "line 1, column 1"},
      {"\xef\xbb\xbf[[:ea", "invalid table header: expected a key", "line 1"},
      {"a = 1 \xc3\xa9\n", "unexpected character outside a string", "line 1, column 7"},
  };
  for (const auto& c : cases) {
    auto m = AgentManifest::from_toml_str(c.text);
    ASSERT_FALSE(m) << c.text;
    const std::string msg = m.error().message();
    EXPECT_TRUE(msg.starts_with("manifest is not valid TOML: TOML parse error at ")) << msg;
    EXPECT_NE(msg.find(c.position), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.problem), std::string::npos) << msg;
    EXPECT_NE(msg.find(" | "), std::string::npos) << msg;  // the source line is shown
  }
}

TEST(ManifestJson, ReaderRulesForSectionsAndTransport) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"agent":{"id":"a","name":"A"},"publisher":null,"transport":{"kind":"pure_data","command":"/x","args":[1]}})",
       ""},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","command":null}})", ""},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","token":null}})",
       "invalid type: null, expected a string"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","command":"/a","command":"/b"}})",
       "duplicate field `command`"},
      {R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","max_restarts":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"transport":{"kind":"pure_data"}})", "missing field `agent`"},
      {R"({"agent":{"name":"A"},"transport":{"kind":"pure_data"}})", "missing field `id`"},
      {R"({"agent":{"id":"a","name":"A"},"runtime":{"bundle_format_version":null},"transport":{"kind":"pure_data"}})",
       "invalid type: null, expected u32"},
      {R"([{"id":"a","name":"A"},null,null,null,{"kind":"pure_data"}])", ""},
      {R"("x")", "invalid type: string \"x\", expected struct AgentManifest"},
  };
  for (const auto& c : cases) {
    auto m = manifest_from_json(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
    }
  }
}

TEST(ManifestJson, PureDataIgnoresEverythingButItsTag) {
  auto m = manifest_from_json(R"({"agent":{"id":"a","name":"A"},"transport":{"command":"/x","kind":"pure_data"}})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_pure_data());
  EXPECT_EQ(gax_json::to_string(m->transport), R"({"kind":"pure_data"})");
}

}  // namespace
}  // namespace gax_manifest
