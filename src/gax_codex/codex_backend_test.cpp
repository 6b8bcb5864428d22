// The engine's Codex rows on the Codex back-end, against a fake `codex` program.
#include "gax_codex/codex_backend.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "gax_async/coro.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_codex {
// The back-end's lock, held by a test as a call under way holds it.
struct CodexCliBackendTestAccess {
  // Hands out a reference to the private mutex itself, so a test can lock the very object that a
  // call into the back-end would take.
  static gax_base::ForkAwareMutex& lock(CodexCliBackend& b) { return b.mu_; }
};
}  // namespace gax_codex

namespace {

namespace fs = std::filesystem;
using namespace gax_codex;

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file;
// a test that must tell the two apart asks fs::exists instead.
std::string read_codex_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_codex_file(const fs::path& p, const std::string& text, fs::perms perms) {
  // The unnamed stream closes at the end of this statement, so the text is on file before the
  // permissions change and no write handle is left open when the script is started; Linux refuses
  // to execute a file that is open for writing.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Builds the four events of one successful turn. The message event goes through Boost.JSON because
// `reply` is often itself a JSON envelope, whose quotes must be escaped to fit inside a string
// field.
std::string event_stream(const std::string& reply) {
  boost::json::object item{{"type", "agent_message"}, {"text", reply}};
  boost::json::object done{{"type", "item.completed"}, {"item", item}};
  return std::string(R"({"type":"thread.started","thread_id":"t1"})") + "\n" + R"({"type":"turn.started"})" + "\n" +
         boost::json::serialize(done) + "\n" +
         R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":10,"output_tokens":5}})" + "\n";
}

// One engine with a single Codex row, wired to the fake program in its own temporary directory.
// `dir` is declared first, so it is destroyed last, after the engine and the back-end that hold
// paths into it.
struct CodexEngine {
  gax_testing::TempDir dir;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  gax_services::Services services =
      gax_services::test_services({.clock = clock, .files = {}, .home = dir.path() / "home", .env = {}});
  std::unique_ptr<gax_inference::InferenceEngine> engine;
  std::shared_ptr<CodexCliBackend> backend;

  fs::path program() const { return dir.path() / "codex"; }
  // The program records its arguments and input, then prints the event stream of `reply`.
  void reply_with(const std::string& reply) {
    write_codex_file(dir.path() / "events", event_stream(reply), fs::perms::owner_read | fs::perms::owner_write);
    // Arguments are written one per line, so a test can find a whole argument by the newlines
    // around it. `cat` reads the prompt to its end before any event is printed.
    write_codex_file(program(),
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path() / "args").string() + "'\ncat > '" +
                         (dir.path() / "stdin").string() + "'\ncat '" + (dir.path() / "events").string() + "'\n",
                     fs::perms::owner_all);
  }
  std::string file(const std::string& name) const { return read_codex_file(dir.path() / name); }

  CodexEngine() {
    // generate_request makes its own directory with create_directory, which does not create
    // missing parents, so the parent has to exist before the first run.
    fs::create_directories(dir.path() / "scratch");
    gax_inference::ModelSchema row;
    row.id = "codex-row";
    row.name = "Codex";
    row.capabilities = {gax_inference::ModelCapability::Generate, gax_inference::ModelCapability::ToolUse};
    row.context_length = 200000;
    // parse_model_spec splits this at the last colon: `gpt-x` is passed as the model and `high` as
    // the reasoning effort.
    row.source = gax_inference::source::CodexCli{"gpt-x:high"};
    row.available = true;
    gax_inference::EngineParts p;
    p.config.state_dir = dir.path() / "state";
    p.config.models_dir = dir.path() / "models";
    p.registry = std::make_shared<const gax_inference::UnifiedRegistry>(std::vector<gax_inference::ModelSchema>{row});
    backend = std::make_shared<CodexCliBackend>(services.processes,
                                                CodexRun{program(), std::chrono::seconds(60), dir.path() / "scratch"});
    p.codex = backend;
    p.files = services.files;
    p.clock = clock;
    p.env = services.env;
    engine = std::make_unique<gax_inference::InferenceEngine>(std::move(p));
  }

  gax_inference::GenerateResult run(gax_inference::GenerateRequest r) {
    return gax_async::block_on(engine->generate_tracked(std::move(r)));
  }
};

gax_inference::GenerateRequest ask(std::string prompt) {
  gax_inference::GenerateRequest r;
  r.prompt = std::move(prompt);
  // This is the row's id, by which the engine picks the row; the model name the program sees comes
  // from the row's source.
  r.model = "codex-row";
  return r;
}

TEST(CodexEngineRows, APlainPromptRunsTheProgramWithTheRowsModel) {
  CodexEngine e;
  e.reply_with("Hello from codex");
  auto r = ask("Say hello");
  r.context = "Some context";
  r.params.max_tokens = 123;
  auto got = e.run(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, "Hello from codex");
  EXPECT_TRUE(got->tool_calls.empty());
  // With neither messages nor tools the request is not a proposal, so the context is put in front
  // of the prompt as plain text.
  EXPECT_EQ(e.file("stdin"), "Context:\nSome context\n\nRequest:\nSay hello");
  const std::string args = e.file("args");
  EXPECT_NE(args.find("\n--model\ngpt-x\n"), std::string::npos) << args;
  EXPECT_NE(args.find("model_reasoning_effort=\"high\""), std::string::npos);
  ASSERT_TRUE(got->usage.has_value());
  EXPECT_EQ(got->usage->output_tokens, 5u);
  EXPECT_TRUE(fs::is_empty(e.dir.path() / "scratch"));  // its scratch directory is gone
}

TEST(CodexEngineRows, ToolsGoOutAsAProposalAndTheEnvelopeComesBackAsCalls) {
  CodexEngine e;
  e.reply_with(R"({"text":"checking","tool_calls":[{"id":"c1","name":"weather","arguments":{"city":"Rome"}}]})");
  auto r = ask("What is the weather in Rome?");
  r.tools = std::vector<gax_json::Value>{boost::json::parse(R"({"name":"weather","parameters":{}})")};
  r.params.max_tokens = 77;
  auto got = e.run(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, "checking");
  ASSERT_EQ(got->tool_calls.size(), 1u);
  EXPECT_EQ(got->tool_calls[0].name, "weather");
  EXPECT_EQ(gax_json::to_string(got->tool_calls[0].arguments.at("city")), "\"Rome\"");
  EXPECT_TRUE(e.file("stdin").starts_with("Generate the next GAX assistant response")) << e.file("stdin");
  // The request's own token limit reaches the program.
  EXPECT_NE(e.file("args").find("approximately 77 tokens"), std::string::npos);

  // A tool the request never offered is refused, and so is a reply that is not one envelope.
  e.reply_with(R"({"text":"","tool_calls":[{"id":"c2","name":"shell","arguments":{}}]})");
  auto unknown = e.run(r);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("unadvertised tool"), std::string::npos) << unknown.error().message();
  e.reply_with("Sure! I'll check.");
  auto prose = e.run(r);
  ASSERT_FALSE(prose.has_value());
  EXPECT_NE(prose.error().message().find("expected a strict JSON response envelope"), std::string::npos)
      << prose.error().message();
}

TEST(CodexEngineRows, AFailingProgramFailsTheRow) {
  CodexEngine e;
  // The script drains its input before failing, so the prompt is fully taken and the exit status
  // 3, with the text on standard error, is what decides the result.
  write_codex_file(e.program(), "#!/bin/sh\ncat >/dev/null\necho 'boom happened' >&2\nexit 3\n", fs::perms::owner_all);
  auto got = e.run(ask("hi"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("boom happened"), std::string::npos) << got.error().message();
}

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

// A thread of the parent inside the back-end at the fork: the child's row fails at once, naming
// the fork, without running the program; a back-end of the child's own runs it; and the parent's
// back-end answers as before.
TEST(CodexEngineRowsFork, ABackEndAParentThreadHeldFailsTheChildsRowAtOnce) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  const std::string envelope = R"({"text":"checking","tool_calls":[{"id":"c1","name":"weather","arguments":{}}]})";
  CodexEngine e;
  e.reply_with(envelope);
  auto r = ask("What is the weather in Rome?");
  r.tools = std::vector<gax_json::Value>{boost::json::parse(R"({"name":"weather","parameters":{}})")};
  // The first callable takes the lock and calls `park` while still holding it; the second is the
  // child's work, and its return value is the status checked below. The numbers 10, 11 and 12 tell
  // which step went wrong.
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard lock(gax_codex::CodexCliBackendTestAccess::lock(*e.backend));
        park();
      },
      [&] {
        auto refused = e.run(r);
        if (refused || refused.error().message().find("was forked") == std::string::npos) return 10;
        // The fake program creates this file when it runs, so its absence shows that no process
        // was started.
        if (fs::exists(e.dir.path() / "stdin")) return 11;  // the program never ran
        // A fixture built after the fork has a mutex that no thread of the parent ever held, so
        // its row can run in the child.
        CodexEngine own;
        own.reply_with(envelope);
        auto got = own.run(r);
        if (!got || got->tool_calls.size() != 1) return 12;
        return 0;
      });
  EXPECT_EQ(status, 0);
  auto got = e.run(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->tool_calls.size(), 1u);
  EXPECT_EQ(got->tool_calls[0].name, "weather");
}

}  // namespace
