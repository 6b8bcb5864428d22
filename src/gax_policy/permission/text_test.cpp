#include "gax_policy/permission/text.hpp"

#include <gtest/gtest.h>

#include "gax_policy/internal/test_util.hpp"

namespace gax_policy::permission {
namespace {

using testing::action;
using testing::tool_call;

TEST(CommandLine, CommandKeysInListOrderLowercased) {
  EXPECT_EQ(command_line(tool_call("run", R"({"command":"Git","args":["Push","--force"]})")), "git push --force ");
  // "cmd" precedes "argv" in the key list whatever the parameter order.
  EXPECT_EQ(command_line(tool_call("run", R"({"argv":["ls"],"cmd":"sudo"})")), "sudo ls ");
  EXPECT_EQ(command_line(tool_call("run", R"({"args":3})")), "3 ");
  EXPECT_EQ(command_line(tool_call("run", R"({"command":null})")), "null ");
  EXPECT_EQ(command_line(tool_call("run", R"({"options":{"b":1.5,"a":true}})")), "true 1.5 ");
}

TEST(CommandLine, NoneWithoutCommandContent) {
  EXPECT_EQ(command_line(tool_call("run")), std::nullopt);
  EXPECT_EQ(command_line(tool_call("run", R"({"Command":"rm -rf /"})")), std::nullopt);
  EXPECT_EQ(command_line(tool_call("run", R"({"args":[]})")), std::nullopt);
}

TEST(ActionHaystack, ToolCommandThenOtherParametersInByteOrder) {
  EXPECT_EQ(action_haystack(tool_call("Shell", R"({"command":"rm -rf build","timeout":30})")),
            "shell\nrm -rf build \n30 \n");
  // "Zeta" sorts before "alpha"; an empty value still adds its line; "Command" is not a command key.
  EXPECT_EQ(action_haystack(tool_call("t", R"({"alpha":"A","Zeta":"Z","empty":[],"Command":"X"})")),
            "t\nx \nz \na \n\n");
  EXPECT_EQ(action_text(tool_call("t", R"({"x":{"k":"V"}})")), "t\nv \n");
}

TEST(ActionHaystack, WithoutToolOrParameters) {
  EXPECT_EQ(action_haystack(action(R"({"type":"tool_call","tool":"Only"})")), "only\n");
  EXPECT_EQ(action_haystack(action(R"({"type":"state_read"})")), "");
}

TEST(ActionHaystack, LowercasesOnlyAscii) { EXPECT_EQ(action_haystack(tool_call("ÄRGER")), "Ärger\n"); }

TEST(NameSegments, SplitsAtSeparatorsAndCamelCase) {
  struct Case {
    std::string_view in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"readFile", {"read", "file"}},
      {"read_file", {"read", "file"}},
      {"getJSONValue", {"get", "jsonvalue"}},
      {"s3Upload", {"s3", "upload"}},
      {"file2Text", {"file2", "text"}},
      {"--", {}},
      {"", {}},
      {"fs.write-all now", {"fs", "write", "all", "now"}},
      {"ÄrgerMachen", {"ärger", "machen"}},
      {"ΟΔΟΣ", {"οδοσ"}},    // each character lowercased alone: no final-sigma form
      {"İx", {"i\u0307x"}},  // full lowercase mapping
  };
  for (const auto& c : cases) EXPECT_EQ(name_segments(c.in), c.out) << c.in;
}

TEST(PathParameterHaystack, OnlyStringsUnderPathKeys) {
  EXPECT_EQ(
      path_parameter_haystack(tool_call("t", R"({"path":"/Work/A.txt","options":{"output":"out.bin","level":3}})")),
      "out.bin /work/a.txt ");
  EXPECT_EQ(path_parameter_haystack(tool_call("t", R"({"target":{"a":["/x",2]},"note":"/etc/passwd"})")), "/x ");
  EXPECT_EQ(path_parameter_haystack(tool_call("t", R"({"FILE":"B","Dest":"a","paths":[]})")), "a b ");
  EXPECT_EQ(path_parameter_haystack(tool_call("t")), "");
}

TEST(AbsolutePathTokens, KeepsAbsoluteFormsTrimmed) {
  const auto tokens = absolute_path_tokens("'/Tmp/a', D:/Data to ./b and ~/c https://x.y \\\\srv\\share (c:\\w);");
  const std::vector<std::string_view> expected = {"/Tmp/a", "D:/Data", "\\\\srv\\share", "c:\\w"};
  EXPECT_EQ(tokens, expected);
  EXPECT_TRUE(absolute_path_tokens("").empty());
  // Unicode white space separates too (U+3000 ideographic space).
  const std::vector<std::string_view> two = {"/a", "/b"};
  EXPECT_EQ(absolute_path_tokens("/a\u3000/b"), two);
}

TEST(Credentials, KeyIsCredential) {
  struct Case {
    std::string_view key;
    bool yes;
  };
  const Case cases[] = {
      {"Authorization", true}, {"x-api-key", false}, {"apiKey", true},       {"SessionToken", true},
      {"secret_ref", true},    {"tokens", false},    {"API-Key", true},      {"Client_Secret", true},
      {"db_password", true},   {"userSecret", true}, {"passwordHint", true}, {"x_api_key", false},
      {"name", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key_is_credential(c.key), c.yes) << c.key;
}

TEST(Credentials, NestedKeysAnywhereInParameters) {
  EXPECT_TRUE(hits_credential_param_key(tool_call("t", R"({"api_key":1})")));
  EXPECT_TRUE(hits_credential_param_key(tool_call("t", R"({"headers":[{"x":1},{"Authorization":"b"}]})")));
  EXPECT_FALSE(hits_credential_param_key(tool_call("t", R"({"headers":["Authorization"],"n":{"m":"token"}})")));
  EXPECT_FALSE(hits_credential_param_key(tool_call("t")));
}

}  // namespace
}  // namespace gax_policy::permission
