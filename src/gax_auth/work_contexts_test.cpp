#include "gax_auth/work_contexts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace {

namespace fs = std::filesystem;

TEST(WorkContextsFile, ReadsOnlyAValidOrganisationDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string want;                    // "" for no default, "org:<id>", or the error's start
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"schema only", R"({"schema":1})", ""},
      {"null default", R"({"schema":1,"default":null})", ""},
      {"organisation default",
       R"({"default":{"api_base":"https://api.example.com","account_id":"a","organization_id":"o-1"},"schema":1})",
       "org:o-1"},
      {"other schema", R"({"schema":2})", "{path} has schema 2, this GAX understands 1"},
      {"extra member", R"({"schema":1,"x":1})", "{path} is not a valid work-context file: unknown field `x`"},
      {"missing schema", R"({})", "{path} is not a valid work-context file: missing field `schema`"},
      {"personal default", R"({"schema":1,"default":{"api_base":"https://api.example.com","account_id":"a"}})",
       "{path} names a default with no organization; a default org must name one"},
      {"base that is no URL",
       R"({"schema":1,"default":{"api_base":"not a url","account_id":"a","organization_id":"o"}})",
       "{path} names an invalid default context: invalid credential authority"},
      {"not UTF-8", "{\"schema\":1,\"x\":\"\xff\"}", "read {path}: "},
  };
  for (const auto& c : cases) {
    gax_testing::TempDir tmp;
    const std::string path = (tmp.path() / kWorkContextsFileName).string();
    if (c.content) tmp.write(kWorkContextsFileName, *c.content);
    auto r = read_work_contexts(tmp.path());
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(*r) << c.name;
    } else if (c.want.starts_with("org:")) {
      ASSERT_TRUE(r && *r) << c.name;
      EXPECT_EQ((*r)->organization_id, c.want.substr(4));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(want)) << c.name << ": " << r.error();
    }
  }
  EXPECT_EQ(read_work_contexts(std::nullopt).error(),
            "GAX state root is unavailable (no GAX_HOME and no home directory)");
}

TEST(WorkContextsFile, WritesThePrettyFormPrivatelyAndWhole) {
  gax_testing::TempDir tmp;
  WorkContextsFile file;
  ASSERT_TRUE(write_work_contexts(tmp.path() / "home", file));
  auto path = tmp.path() / "home" / kWorkContextsFileName;
  EXPECT_EQ(gax_testing::read_file(path), "{\n  \"schema\": 1\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  file.default_context = gax_context::WorkContext{"https://api.example.com", "a", "o-1"};
  ASSERT_TRUE(write_work_contexts(tmp.path() / "home", file));
  EXPECT_EQ(
      gax_testing::read_file(path),
      "{\n  \"schema\": 1,\n  \"default\": {\n    \"api_base\": \"https://api.example.com\",\n    \"account_id\": "
      "\"a\",\n    \"organization_id\": \"o-1\"\n  }\n}\n");
  EXPECT_EQ(read_work_contexts(tmp.path() / "home")->value(), *file.default_context);
}

TEST(WorkContextsFile, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  gax_testing::TempDir tmp;
  // The file's name is taken by a non-empty folder: the rename cannot replace it.
  tmp.mkdir("home/work-contexts.json/inside");
  auto r = write_work_contexts(tmp.path() / "home", WorkContextsFile{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("replace " + (tmp.path() / "home" / kWorkContextsFileName).string() + ": "))
      << r.error();
  for (const auto& e : fs::directory_iterator(tmp.path() / "home")) {
    EXPECT_EQ(e.path().filename(), kWorkContextsFileName) << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace gax_auth
