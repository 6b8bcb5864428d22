#include "gax_policy/permission/classify.hpp"

#include <gtest/gtest.h>

#include "gax_policy/internal/test_util.hpp"
#include "gax_policy/permission/text.hpp"

namespace gax_policy::permission {
namespace {

using gax_ir::Reversibility;
using testing::action;
using testing::tool_call;
using T = PermissionTier;
using R = Reversibility;

struct Case {
  std::string_view name;
  gax_ir::Action action;
  T tier;
  R reversibility;
};

TEST(Classify, TierAndReversibilityTable) {
  const Case cases[] = {
      {"state write", action(R"({"type":"state_write","parameters":{"key":"k","value":"rm -rf /"}})"), T::sandbox_edit,
       R::reversible},
      {"state read", action(R"({"type":"state_read","parameters":{"key":"k"}})"), T::read_only, R::reversible},
      {"assertion", action(R"({"type":"assertion","tool":"send_email"})"), T::read_only, R::reversible},
      {"plain read", tool_call("read_file", R"({"path":"notes.txt"})"), T::sandbox_edit, R::reversible},
      {"write under tmp", tool_call("write_file", R"({"path":"/tmp/x.txt","content":"hi"})"), T::sandbox_edit,
       R::reversible},
      {"write relative", tool_call("write_file", R"({"path":"notes.txt","content":"hi"})"), T::sandbox_edit,
       R::irreversible},
      {"write etc", tool_call("write_file", R"({"path":"/etc/hosts","content":"hi"})"), T::sandbox_edit,
       R::irreversible},
      {"git push", tool_call("run", R"({"command":"git push origin main"})"), T::full_access, R::compensable},
      {"rm -rf", tool_call("shell", R"({"command":"rm -rf build"})"), T::full_access, R::irreversible},
      {"credential key", tool_call("get_user", R"({"api_key":"x"})"), T::full_access, R::reversible},
      {"update set", tool_call("query_db", R"({"sql":"UPDATE t SET a = 1"})"), T::sandbox_edit, R::irreversible},
      {"create ticket", tool_call("create_ticket", R"({"title":"x"})"), T::sandbox_edit, R::compensable},
      {"send email", tool_call("send_email", R"({"to":"a@b"})"), T::full_access, R::irreversible},
      {"bare tool call", action(R"({"type":"tool_call"})"), T::sandbox_edit, R::irreversible},
      {"credential path", tool_call("read_file", R"({"path":"/home/u/.ssh/id_rsa"})"), T::full_access, R::reversible},
      {"pem armour", tool_call("store", R"({"blob":"-----BEGIN RSA PRIVATE KEY-----"})"), T::full_access,
       R::irreversible},
      {"read with deploy phrase", tool_call("get_status", R"({"note":"then git commit"})"), T::sandbox_edit,
       R::compensable},
      {"irreversible beats compensable", tool_call("create_and_send", "{}"), T::full_access, R::irreversible},
      {"unknown verb", tool_call("frobnicate", "{}"), T::sandbox_edit, R::irreversible},
      {"format substring", tool_call("list", R"({"command":"ls --format json"})"), T::full_access, R::reversible},
  };
  RiskClassifier classifier;
  for (const auto& c : cases) {
    EXPECT_EQ(classifier.classify_with_haystack(c.action), c.tier) << c.name;
    EXPECT_EQ(classify_reversibility_with_haystack(c.action), c.reversibility) << c.name;
    // A pre-built haystack gives the same answers.
    const std::string hay = action_haystack(c.action);
    EXPECT_EQ(classifier.classify_with_haystack(c.action, hay), c.tier) << c.name;
    EXPECT_EQ(classify_reversibility_with_haystack(c.action, hay), c.reversibility) << c.name;
  }
}

TEST(Classify, ToolNameComparesWholeSegments) {
  EXPECT_FALSE(tool_name_is_full_access("deployment_status"));
  EXPECT_TRUE(tool_name_is_full_access("helm_install"));
  EXPECT_TRUE(tool_name_is_full_access("gitPush"));
  EXPECT_FALSE(tool_name_is_full_access("pushover"));
}

TEST(Classify, RulesOnlyRaiseTheTier) {
  RiskClassifier classifier;
  classifier.add_rule({"lower", [](const gax_ir::Action&) { return true; }, T::read_only});
  EXPECT_EQ(classifier.classify_with_haystack(tool_call("frobnicate")), T::sandbox_edit);
  classifier.add_rule({"raise reads", [](const gax_ir::Action& a) { return a.type == gax_ir::ActionType::state_read; },
                       T::full_access});
  EXPECT_EQ(classifier.classify_with_haystack(action(R"({"type":"state_read"})")), T::full_access);
  EXPECT_EQ(classifier.classify_with_haystack(action(R"({"type":"assertion"})")), T::read_only);
}

TEST(ScratchPaths, ClimbingOutOfAScratchPrefixIsNotReversible) {
  struct PathCase {
    std::string_view path;
    R expected;
  };
  const PathCase cases[] = {
      {"/tmp/a/../b.txt", R::reversible},
      {"/tmp/./b.txt", R::reversible},
      {"/tmp/../etc/passwd", R::irreversible},
      {"/tmp/x/../../etc/passwd", R::irreversible},
      {"/tmp/..", R::irreversible},
      {"/dev/shm/../../root/.profile", R::irreversible},
      {"/tmp/..hidden", R::reversible},  // a name that merely starts with dots stays inside
  };
  for (const auto& c : cases) {
    std::string params = R"({"path":")" + std::string(c.path) + R"("})";
    EXPECT_EQ(classify_reversibility_with_haystack(tool_call("write_file", params)), c.expected) << c.path;
  }
}

TEST(ScratchPaths, ResolveDotSegments) {
  EXPECT_EQ(resolve_dot_segments("/tmp/../etc/x"), "/etc/x");
  EXPECT_EQ(resolve_dot_segments("/a/./b/"), "/a/b/");
  EXPECT_EQ(resolve_dot_segments("/../../x"), "/x");
  EXPECT_EQ(resolve_dot_segments("c:\\temp\\..\\windows\\x"), "c:\\windows\\x");
  EXPECT_EQ(resolve_dot_segments("\\\\?\\c:\\temp\\..\\x"), "\\\\?\\c:\\x");
  EXPECT_EQ(resolve_dot_segments("/plain/path"), "/plain/path");
  // On a POSIX path a backslash is part of a name, not a separator.
  EXPECT_EQ(resolve_dot_segments("/tmp/..\\x"), "/tmp/..\\x");
}

}  // namespace
}  // namespace gax_policy::permission
