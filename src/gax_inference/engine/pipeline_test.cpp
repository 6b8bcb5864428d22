// The generate pipeline driven by scripted back-ends: the entry's retry without thinking, route
// planning, candidate checks, failure handling with chain edits and breakers, result assembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

using namespace gax_inference::testing;

// The tool name sits under `function`, which is where the engine looks for it. The parse result is
// dereferenced unchecked, so the literal has to stay valid JSON.
gax_json::Value named_tool() {
  return *gax_json::parse(R"({"type":"function","function":{"name":"t","parameters":{"type":"object"}}})");
}

// Holds the scripted parts and the engine built from them. Set the fields first and call `make()`
// after: the engine gets the shared pointers as they are at that moment, so a test that replaces
// `remote` or `local` has to build again. Scripts, refusals and other state inside those shared
// objects can still be changed afterwards, because the engine points at the same objects.
struct PipelineFixture : ::testing::Test {
  gax_testing::TempDir dir;
  std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<FakeAdmission> admission = std::make_shared<FakeAdmission>();
  std::shared_ptr<FakeManagement> management = std::make_shared<FakeManagement>();
  std::shared_ptr<FakeRegistryServices> registry_services = std::make_shared<FakeRegistryServices>();
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  std::shared_ptr<FakeCodex> codex = std::make_shared<FakeCodex>();
  std::shared_ptr<FakeOffload> offload;  // set to use the worker road
  // When true, `make()` leaves the route part unset and the engine plans with its own router;
  // `route_chain` then has no effect.
  bool real_router = false;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::map<std::string, std::string> env;
  std::vector<std::string> route_chain;  // scripted decision for routed requests
  std::vector<RouteContext> routed;
  std::vector<ModelSchema> rows;
  std::unique_ptr<InferenceEngine> engine;

  // Builds a new engine from the current fields and destroys the previous one, so a reference
  // returned earlier dangles after the next call. Breakers and tracker are reached through the
  // engine, so a loop that calls this per case reads the counts of that case's engine.
  InferenceEngine& make() {
    EngineParts p;
    p.config.state_dir = dir.path() / "state";
    p.config.models_dir = dir.path() / "models";
    p.registry = std::make_shared<const UnifiedRegistry>(rows);
    p.credentials = credentials;
    p.remote = remote;
    p.registry_services = registry_services;
    p.management = management;
    p.admission = admission;
    p.local = local;
    p.codex = codex;
    p.offload = offload;
    p.clock = clock;
    p.files = gax_testing::FaultFileEnv::make();
    p.env = env_from(env);
    // The lambda captures the fixture and reads `route_chain` when a request is routed, not when
    // the engine is built. A test can therefore change the chain between two runs, or after
    // `make()`, without building again.
    if (!real_router)
      p.route = [this](const RouteContext& ctx, const ExclusionObserver&) {
        routed.push_back(ctx);
        return chain_decision(route_chain);
      };
    // The engine parts already hold this same object, so a root set after the pointer was copied
    // still reaches the engine.
    registry_services->root = dir.path() / "store";
    engine = std::make_unique<InferenceEngine>(std::move(p));
    return *engine;
  }

  // Drives the coroutine to its end on the test's thread. The request is taken by value, so a test
  // can pass the same `req` again with one field changed. A null `outer` means the generation has
  // no enclosing scope and pins its own snapshot.
  GenerateResult run(GenerateRequest r, const GenerationScope* outer = nullptr) {
    return gax_async::block_on(engine->generate_tracked(std::move(r), outer));
  }
  // Without a model the request is routed and follows `route_chain`. With a model it resolves that
  // name against the registry and needs no scripted chain.
  static GenerateRequest ask(std::string prompt = "hello", std::optional<std::string> model = std::nullopt) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.model = std::move(model);
    return r;
  }
  // Copies the count out while the breakers' mutex is held, since the found entry belongs to the
  // shared registry. An id with no entry reads as 0, so a model that never failed and one whose
  // breaker was closed by a success look the same here.
  std::uint32_t breaker_failures(const std::string& id) {
    std::lock_guard l(engine->breakers()->mutex);
    const auto* b = engine->breakers()->registry.find(id);
    return b ? b->failures : 0;
  }
  // Null until an outcome has been booked for the id, which tests use to tell a skipped candidate
  // from one that was tried. The pointer refers into the tracker of the current engine and must
  // not be kept across `make()`.
  const ModelProfile* profile(const std::string& id) { return engine->tracker().profile(id); }
};

// ----- Entry: one retry without thinking ----------------------------------------------------------

TEST_F(PipelineFixture, EmptyReplyUnderAutoThinkingIsRetriedOnceWithThinkingOff) {
  rows = {remote_row("a")};
  make();
  // Three spaces count as an empty reply: the check looks past whitespace, not just at the length.
  remote->script("a", {text_reply("   "), text_reply("ok")});
  auto r = run(ask("q", "a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "ok");
  // The finish reason is replaced by a marker, so a caller can tell that the text came from the
  // second attempt.
  EXPECT_EQ(r->finish_reason, "thinking_recovered");
  auto calls = remote->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.params.thinking, ThinkingMode::Auto);
  EXPECT_EQ(calls[1].request.params.thinking, ThinkingMode::Off);
}

// The retry needs two things: thinking left at Auto, and a reply with neither text nor tool calls.
// An explicit On or Off gets its empty reply back unchanged after one call. When the retry is
// empty too, or fails, the call still succeeds with empty text and `thinking_truncated`; the
// retry's error does not surface.
TEST_F(PipelineFixture, EmptyRetryVerdicts) {
  struct Case {
    const char* name;
    ThinkingMode thinking;
    std::vector<Reply> replies;
    std::string text;
    // Empty means that no finish reason may be set at all, which shows that the retry path left
    // the result alone.
    std::optional<std::string> finish;
    std::size_t calls;
  };
  // No text but one tool call: this is an answer, so it must not trigger the retry.
  GenerationOutcome tool_only;
  tool_only.tool_calls.push_back(ToolCall{"c1", "t", {}});
  std::vector<Case> cases;
  cases.push_back({"both empty", ThinkingMode::Auto, {text_reply(""), text_reply(" ")}, "", "thinking_truncated", 2});
  cases.push_back({"second fails",
                   ThinkingMode::Auto,
                   {text_reply(""), Reply(std::unexpected(failed("boom")))},
                   "",
                   "thinking_truncated",
                   2});
  cases.push_back({"thinking on", ThinkingMode::On, {text_reply("")}, "", std::nullopt, 1});
  cases.push_back({"thinking off", ThinkingMode::Off, {text_reply("")}, "", std::nullopt, 1});
  cases.push_back({"tool calls only", ThinkingMode::Auto, {tool_only}, "", std::nullopt, 1});
  for (auto& c : cases) {
    rows = {remote_row("a")};
    // A fresh remote per case keeps `calls()` down to this case's calls. It has to be replaced
    // before `make()`, which hands the pointer to the engine.
    remote = std::make_shared<ScriptedRemote>();
    make();
    remote->script("a", std::move(c.replies));
    auto req = ask("q", "a");
    req.params.thinking = c.thinking;
    auto r = run(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->text, c.text) << c.name;
    EXPECT_EQ(r->finish_reason, c.finish) << c.name;
    EXPECT_EQ(remote->calls().size(), c.calls) << c.name;
  }
}

// A local reply with no text and the finish reason `local_decode_timeout` becomes an error,
// although thinking is at Auto and an empty reply would otherwise be tried again. The seconds come
// from the environment: unset gives 300, "0" is taken as 0, and "-5" falls back to 300.
TEST_F(PipelineFixture, EmptyLocalReplyAtTheDecodeCeilingFailsNamingTheCeiling) {
  for (auto [value, secs] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "300"}, {"0", "0"}, {"-5", "300"}}) {
    env.clear();
    if (value) env["GAX_LOCAL_DECODE_TIMEOUT_SECS"] = *value;
    rows = {local_row("l")};
    management->enabled = {"l"};
    local = std::make_shared<FakeLocal>();
    make();
    GenerationOutcome timed_out;
    timed_out.finish_reason = "local_decode_timeout";
    local->replies.push_back(timed_out);
    auto r = run(ask("q", "l"));
    ASSERT_FALSE(r);
    // Just the start is compared, so text after the first sentence may change without breaking
    // this check.
    EXPECT_TRUE(r.error().message().starts_with("inference failed: local generation hit its " + secs +
                                                "s wall-clock ceiling before producing any output."))
        << r.error().message();
    EXPECT_EQ(local->generated.size(), 1u);  // not retried
  }
}

// ----- Pinned scope ------------------------------------------------------------------------------

TEST_F(PipelineFixture, NestedGenerationReadsTheOuterSnapshotAfterARefresh) {
  rows = {remote_row("a")};
  make();
  // The scope has to be taken before the registry is replaced; it keeps the snapshot that still
  // lists "a".
  const GenerationScope outer = engine->pin();
  engine->replace_registry(std::make_shared<const UnifiedRegistry>(std::vector<ModelSchema>{remote_row("b")}));
  // Inside the outer generation "a" still exists; a fresh generation sees only "b".
  EXPECT_TRUE(run(ask("q", "a"), &outer));
  auto fresh = run(ask("q", "a"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "model not found: a");

  // A scope of another engine is not this engine's pin.
  InferenceEngine other(EngineParts{});
  // If the foreign scope were honoured, the lookup would go to the other engine's registry.
  // Instead it goes to this engine's current one, which by now lists just "b", so "a" fails and
  // `unified_registry` returns the replaced snapshot.
  const GenerationScope foreign = other.pin();
  EXPECT_FALSE(run(ask("q", "a"), &foreign));
  EXPECT_EQ(engine->unified_registry(&foreign)->list().front().id, "b");
}

TEST_F(PipelineFixture, ControlledTerminationStopsBeforeAnyAttempt) {
  rows = {remote_row("a")};
  make();
  // The flag is already set when the generation starts, so the check must come before the first
  // candidate is sent. It travels in the scope: `pin(flag)` stores it and `run` passes the scope
  // on.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  const GenerationScope scope = engine->pin(flag);
  auto r = run(ask("q", "a"), &scope);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::ControlledTermination>());
  EXPECT_TRUE(remote->calls().empty());
}

// ----- Route planning ----------------------------------------------------------------------------

TEST_F(PipelineFixture, ExactPinNamesTheIdAndNeverFallsBackToANameLookup) {
  // The row's id is "a" and its display name "a-name". Pinning "a-name" has to fail even though a
  // plain request for the same string finds the row.
  rows = {remote_row("a")};
  make();
  auto missing = run(ask("q", exact_model_pin("a-name")));  // a display name, not an id
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "model not found: a-name");
  auto pinned = run(ask("q", exact_model_pin("a")));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->model_used, "a");
  ASSERT_TRUE(pinned->model_identity);
  EXPECT_EQ(pinned->model_identity->response_model, "a");
  auto by_name = run(ask("q", "a-name"));
  ASSERT_TRUE(by_name);
  // `model_used` reads as the caller asked for it, "a" for the pin and "a-name" here, while the
  // identity gives the row's id. Code that needs a stable key has to use the identity.
  EXPECT_EQ(by_name->model_used, "a-name");
  EXPECT_EQ(by_name->model_identity->model_id, "a");
  EXPECT_EQ(credentials->reads, 0);  // a named model reads no credential
}

TEST_F(PipelineFixture, NothingEligibleNamesTheExcludedModels) {
  rows = {remote_row("a")};
  make();
  // The router finds nothing, so the error is built from the request's own exclusion list, in the
  // order given. "b" is named although the registry has no such row.
  route_chain = {};
  auto req = ask("q");
  req.intent = IntentHint{};
  req.intent->exclude_models = {"a", "b"};
  auto r = run(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no eligible model remains after required exclusions: a, b");
}

// The caller gives no output limit, so the engine derives one from the row: a window of 200000
// tokens yields 32768. A small window yields less, as the prompt-cutting test further down shows
// with 4096.
TEST_F(PipelineFixture, DefaultOutputLimitIsResolvedAgainstTheRow) {
  auto row = remote_row("a");
  row.context_length = 200000;
  rows = {row};
  make();
  ASSERT_TRUE(run(ask("q", "a")));
  EXPECT_EQ(remote->calls().at(0).request.params.max_tokens, 32768u);
}

// The scripted chain holds remote rows alone, and the engine adds one local row behind them. Of
// the two ready rows it takes the one built with 500 over the one built with 900. The result is
// flagged as a last resort and lists both failed remote rows by display name.
TEST_F(PipelineFixture, RemoteOnlyChainGetsTheInstalledOnDeviceModelLast) {
  rows = {remote_row("r1"), remote_row("r2", "anthropic"), local_row("small", 500), local_row("big", 900)};
  management->enabled = {"small", "big"};
  // The last resort is picked among rows that are enabled and ready, so the test fills both lists.
  registry_services->ready = {"small", "big"};
  make();
  route_chain = {"r1", "r2"};
  remote->script("r1", {Reply(std::unexpected(failed("boom")))});
  remote->script("r2", {Reply(std::unexpected(failed("boom")))});
  auto r = run(ask("q"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "local ok");
  EXPECT_TRUE(r->local_last_resort);
  ASSERT_EQ(r->fallbacks.size(), 2u);
  EXPECT_EQ(r->fallbacks[0].model, "r1-name");
  EXPECT_EQ(r->model_used, "small-name");

  // strict_model: no degradation; the remote failure surfaces.
  remote->script("r1", {Reply(std::unexpected(failed("boom")))});
  // The two messages differ so that the check below can tell whose error surfaces: it is the last
  // candidate's, not the first's.
  remote->script("r2", {Reply(std::unexpected(failed("still down")))});
  auto req = ask("q");
  req.params.strict_model = true;
  auto strict = run(req);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "inference failed: still down");
}

TEST_F(PipelineFixture, TypedDecisionModelsRefuseToGenerate) {
  auto row = remote_row("tindlow/brelt", "tindlow");
  source::Proprietary p;
  // The wire on the row is what makes generation impossible. The remote has no failure scripted,
  // so the error asserted below is the engine's own.
  p.protocol.wire = ProprietaryWire::Vorrel;
  row.source = p;
  rows = {row};
  make();
  auto r = run(ask("q", exact_model_pin("tindlow/brelt")));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "mode generate not implemented on backend tindlow-vorrel: a Vorrel model returns typed decisions, not text; "
      "use classify");
}

// ----- Candidate checks --------------------------------------------------------------------------

TEST_F(PipelineFixture, CandidatesWithoutToolUseAreSkippedBeforeAnyRecord) {
  // These two rows are built with Generate alone, while the default row "c" also has tool use. The
  // missing capability is found before an attempt starts: the skipped rows appear in `fallbacks`,
  // but they get no call and no profile.
  rows = {remote_row("a", "openai", {ModelCapability::Generate}),
          remote_row("b", "openai", {ModelCapability::Generate}), remote_row("c")};
  make();
  route_chain = {"a", "b", "c"};
  auto req = ask("q");
  req.tools = std::vector<gax_json::Value>{named_tool()};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->fallbacks.size(), 2u);
  EXPECT_EQ(remote->called_ids(), std::vector<std::string>{"c"});
  // Null, not a profile with zero calls: a skip must leave no trace in the tracker, or it would
  // weigh on later routing.
  EXPECT_EQ(profile("a"), nullptr);
  ASSERT_NE(profile("c"), nullptr);
  EXPECT_EQ(profile("c")->total_calls, 1u);

  // Every candidate lacking tool_use: the last skip is the error.
  route_chain = {"a", "b"};
  auto none = run(req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "mode tool_use not implemented on backend remote: resolved model does not support structured tool calls; "
            "configure a tool-capable model (a remote API model, or run the vllm-mlx OpenAI-compatible server)");
}

// The match needs `function.name` to be the string "done". A number in that place must neither
// match nor throw, and a `name` at the top level is not looked at.
TEST_F(PipelineFixture, DoneToolAddsTheSummaryInstructionToTheContext) {
  // A command-line row: it takes the attempt's context into its prompt and has no tool-list gate.
  auto row = remote_row("a");
  row.source = source::CodexCli{"m"};
  rows = {row};
  make();
  for (auto [tool, expect] : std::vector<std::pair<gax_json::Value, bool>>{
           {boost::json::object{{"function", boost::json::object{{"name", "done"}}}}, true},
           {boost::json::object{{"function", boost::json::object{{"name", 7}}}}, false},
           {boost::json::object{{"name", "done"}}, false}}) {
    auto req = ask("q", "a");
    req.tools = std::vector<gax_json::Value>{tool};
    ASSERT_TRUE(run(req));
    // The request has no context of its own, so the instruction follows "proposal:" directly. Only
    // the prefix is compared, and the row's source hands the prompt to the fake as the first of
    // the pair.
    EXPECT_EQ(codex->runs.back().first.starts_with("proposal:\n\nIMPORTANT: When calling the `done` tool"), expect)
        << gax_json::to_string(tool);
  }
}

// No model is named, so a memory refusal of the local row counts as a failed candidate and the
// chain goes on to "r". With `strict_model` the same refusal ends the call and keeps its
// `LocalAdmission` type.
TEST_F(PipelineFixture, RoutedLocalRefusedForMemoryFallsBackUnlessStrict) {
  rows = {local_row("l"), remote_row("r")};
  management->enabled = {"l"};
  make();
  route_chain = {"l", "r"};
  // One queued refusal serves one reservation, which is why it is queued again before the strict
  // run.
  admission->refusals["l"].push_back(refusal("l"));
  auto r = run(ask("q"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "ok");
  ASSERT_EQ(r->fallbacks.size(), 1u);
  EXPECT_EQ(r->fallbacks[0].model, "l-name");
  EXPECT_EQ(*management->leases_held, 0);  // the refused reservation left no lease

  admission->refusals["l"].push_back(refusal("l"));
  auto req = ask("q");
  req.params.strict_model = true;
  // The first half already called the remote once, so the strict run is measured against the count
  // taken here and not against zero.
  const auto remote_calls = remote->calls().size();
  auto strict = run(req);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is<error::LocalAdmission>());
  EXPECT_EQ(remote->calls().size(), remote_calls);  // the remote row never ran
}

// An id the registry does not know is recorded as a fallback and passed over. It also must not
// stop the engine from adding the local row, since the chain still contains no local candidate.
TEST_F(PipelineFixture, ChainEntryWithoutARowIsSkippedAndTheLastResortStillRuns) {
  rows = {remote_row("r"), local_row("small")};
  management->enabled = {"small"};
  registry_services->ready = {"small"};
  make();
  route_chain = {"ghost", "r"};
  remote->script("r", {Reply(std::unexpected(failed("down")))});
  auto r = run(ask("q"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->local_last_resort);
  ASSERT_EQ(r->fallbacks.size(), 2u);
  // With no row there is no display name, so the fallback entry shows the bare id.
  EXPECT_EQ(r->fallbacks[0].model, "ghost");
}

TEST_F(PipelineFixture, RowDigestPreconditionEndsTheCall) {
  rows = {remote_row("a")};
  make();
  auto req = ask("q", "a");
  // A value that cannot match the row's digest. The comparison comes before the remote call, and
  // the mismatch has an error type of its own.
  req.expected_row_digest = "nope";
  auto r = run(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::CatalogPrecondition>());
  EXPECT_TRUE(remote->calls().empty());
}

// ----- Failure handling --------------------------------------------------------------------------

TEST_F(PipelineFixture, PrimaryFailureEditsTheChainByStatus) {
  // "a" and "b" share provider p1 and "c" belongs to p2. After a 503 or 429 the candidate of the
  // other provider moves ahead, giving a, c, b. After a 400 the order stays a, b, c, since the
  // provider itself is not the problem.
  struct Case {
    std::string error;
    std::vector<std::string> order;
    // What one failed attempt leaves in the breaker of "a": one for 503 and 429, two for 400.
    std::uint32_t breaker;
  } cases[] = {
      {"API returned 503: overloaded", {"a", "c", "b"}, 1},
      {"API returned 429: slow down", {"a", "c", "b"}, 1},
      {"API returned 400: bad", {"a", "b", "c"}, 2},
  };
  for (const auto& c : cases) {
    rows = {remote_row("a", "p1"), remote_row("b", "p1"), remote_row("c", "p2")};
    remote = std::make_shared<ScriptedRemote>();
    make();
    route_chain = {"a", "b", "c"};
    remote->script("a", {Reply(std::unexpected(failed(c.error)))});
    // The second candidate must fail as well. Otherwise it would answer and the position of the
    // third would stay unseen.
    remote->script(c.order[1], {Reply(std::unexpected(failed("second down")))});
    auto r = run(ask("q"));
    ASSERT_TRUE(r) << c.error;
    EXPECT_EQ(remote->called_ids(), c.order) << c.error;
    EXPECT_EQ(breaker_failures("a"), c.breaker) << c.error;
  }
}

// A failed reply as the back-end reports it: the service's message marked where it begins.
InferenceError said_failure(const std::string& lead, const std::string& message,
                            std::optional<std::uint16_t> status = std::nullopt) {
  // The offset is the length of the lead, so it points at the first character of the service's
  // message: the engine can read the lead as its own words and the rest as quoted. With no status
  // given, the verdict rests on the lead's text.
  return InferenceError(error::InferenceFailed{lead + message, lead.size(), status});
}

// The status a failure carries beside its text decides, whatever words the protocol's text puts
// around it: Bedrock's 429 is a rate limit, OpenRouter's 500 after its retries infrastructure and
// its 408 a timeout, as "API returned" texts of those statuses are; a 400 naming a tool that "does
// not exist" is the caller's error.
TEST_F(PipelineFixture, TheCarriedStatusDecidesTheFallbackTheOutcomeAndThePromotion) {
  // One row per failure of the primary, with each verdict drawn from it listed separately, since
  // they do not move together: the 408 promotes the other provider and counts two, while the 500
  // promotes and counts one.
  struct Case {
    InferenceError error;
    FallbackReason reason;
    // The profile's moving quality after this single failed attempt: 0.05 for the rate limit, 0.4
    // for the 404 and 0.5 for the others.
    double quality;
    bool rate_limited;
    bool promoted;
    std::uint32_t breaker;
  };
  // Passes `kNoServiceWords` in place of an offset, so the whole text counts as the engine's own
  // words and the status beside it has to decide.
  const auto failed_with = [](std::string text, std::uint16_t status) {
    return InferenceError(error::InferenceFailed{std::move(text), kNoServiceWords, status});
  };
  // Kept apart from the message so that its length can serve as the offset where the service's
  // words begin.
  const std::string bedrock = "Bedrock returned 429 Too Many Requests: ThrottlingException: ";
  const std::vector<Case> cases = {
      {InferenceError(error::InferenceFailed{bedrock + "Too many tokens, please wait.", bedrock.size(), 429}),
       FallbackReason::RateLimited, 0.05, true, true, 1},
      {InferenceError(error::TransientRemote{"OpenRouter upstream failed after 3 attempts", 500}),
       FallbackReason::Other, 0.5, false, true, 1},
      {failed_with("OpenRouter request failed with HTTP 408 Request Timeout", 408), FallbackReason::Timeout, 0.5, false,
       true, 2},
      {failed_with("OpenRouter request failed with HTTP 400 Bad Request (The tool 'get_weather' named in tool_choice "
                   "does not exist in tools.)",
                   400),
       FallbackReason::Other, 0.5, false, false, 2},
      {failed_with("OpenRouter model 'a' is no longer available on OpenRouter", 404), FallbackReason::Other, 0.4, false,
       false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    rows = {remote_row("a", "p1"), remote_row("b", "p1"), remote_row("c", "p2")};
    remote = std::make_shared<ScriptedRemote>();
    make();
    route_chain = {"a", "b", "c"};
    remote->script("a", {Reply(std::unexpected(c.error))});
    // The remaining candidates have no script and answer "ok", so the second one tried serves the
    // request and just one fallback is recorded.
    auto served = run(ask("q"));
    ASSERT_TRUE(served);
    // With promotion "c" answers and "b" is never asked; without it "b" is next in line and "c" is
    // never asked.
    EXPECT_EQ(remote->called_ids(),
              (c.promoted ? std::vector<std::string>{"a", "c"} : std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(served->fallbacks.size(), 1u);
    EXPECT_EQ(served->fallbacks[0].reason, c.reason);
    EXPECT_DOUBLE_EQ(profile("a")->ema_quality, c.quality);
    EXPECT_EQ(engine->tracker().rate_limited_models().contains("a"), c.rate_limited);
    EXPECT_EQ(breaker_failures("a"), c.breaker);
  }
}

TEST_F(PipelineFixture, AServicesMessageNamingOtherStatusesChangesNoVerdict) {
  // Packed with words that would each tip a verdict if read as the engine's own: 401 points to a
  // dead login, 503 to the provider's health, "timed out" and "rate limit" to the other fallback
  // reasons.
  const std::string said = "upstream answered 401 Unauthorized; token expired; 503 timed out; rate limit";
  const std::string lead = "API returned 400 Bad Request: invalid_request_error: ";
  // On the primary: booked and edited as a 400, whatever its message says, by the status carried
  // beside the text; a text that carries none and has no "API returned" counts once.
  for (const auto& [primary_lead, status, breaker] :
       std::vector<std::tuple<std::string, std::optional<std::uint16_t>, std::uint32_t>>{
           {lead, std::nullopt, 2},
           {"Bedrock returned 400 Bad Request: ValidationException: ", 400, 2},
           {"Bedrock returned 400 Bad Request: ValidationException: ", std::nullopt, 1}}) {
    rows = {remote_row("a", "p1"), remote_row("b", "p1"), remote_row("c", "p2")};
    remote = std::make_shared<ScriptedRemote>();
    make();
    route_chain = {"a", "b", "c"};
    remote->script("a", {Reply(std::unexpected(said_failure(primary_lead, said, status)))});
    auto served = run(ask("q"));
    ASSERT_TRUE(served) << primary_lead;
    EXPECT_EQ(remote->called_ids(), (std::vector<std::string>{"a", "b"})) << primary_lead;  // no promotion
    EXPECT_EQ(breaker_failures("a"), breaker) << primary_lead;
    // This flag would be set if the 401 quoted in the message had been taken for the failure's
    // status.
    EXPECT_FALSE(served->auth_dead_lane) << primary_lead;
    ASSERT_EQ(served->fallbacks.size(), 1u);
    // Not `Timeout` or `RateLimited`, although the quoted message mentions both.
    EXPECT_EQ(served->fallbacks[0].reason, FallbackReason::Other) << primary_lead;
    EXPECT_DOUBLE_EQ(profile("a")->ema_quality, 0.5) << primary_lead;  // a caller's error, not the model's fault
  }

  // Alone in the chain: the final error shows the message, and no advice to repair a login.
  for (const std::string& named_lead : {lead, std::string("API returned 502 Bad Gateway: server_error: "),
                                        std::string("Bedrock returned 400 Bad Request: ValidationException: ")}) {
    // A named model with no other candidate, so the failure itself reaches the caller and its
    // wording can be checked.
    rows = {remote_row("a", "p1")};
    remote = std::make_shared<ScriptedRemote>();
    make();
    remote->script("a", {Reply(std::unexpected(said_failure(named_lead, said)))});
    auto r = run(ask("q", "a"));
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_EQ(text.find("repair its provider login"), std::string::npos) << text;
    EXPECT_EQ(text.find("re-authenticate"), std::string::npos) << text;
  }
  // The same words from this system's own text, or a 401 status, still advise.
  rows = {remote_row("a", "p1")};
  remote = std::make_shared<ScriptedRemote>();
  make();
  // The quoted message is the same as above. What changes is the lead, which now states 401
  // itself, and that is enough to bring the advice back.
  remote->script("a", {Reply(std::unexpected(said_failure("API returned 401 Unauthorized: invalid_api_key: ", said)))});
  auto refused = run(ask("q", "a"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(
                "credential expired or was rejected for `a-name` \u2014 repair its provider login"),
            std::string::npos)
      << refused.error().message();
}

// A refusal normally stops the chain: "b" and "c" are still there but may not be asked. For the
// provider "apple" the chain goes on and the next candidate answers.
TEST_F(PipelineFixture, ContentRefusalEndsTheChainExceptForTheOnDeviceProvider) {
  for (auto [provider, served] : std::vector<std::pair<std::string, bool>>{{"openai", false}, {"apple", true}}) {
    rows = {remote_row("a"), remote_row("b"), remote_row("c")};
    remote = std::make_shared<ScriptedRemote>();
    make();
    route_chain = {"a", "b", "c"};
    // The row "a" is the same in both rounds; the provider named inside the error makes the
    // difference.
    remote->script("a", {Reply(std::unexpected(InferenceError(error::ContentRefused{provider, "refused", {}, {}})))});
    auto r = run(ask("q"));
    EXPECT_EQ(r.has_value(), served) << provider;
    if (!served) {
      EXPECT_TRUE(r.error().is<error::ContentRefused>());
    }
    EXPECT_EQ(breaker_failures("a"), 0u);  // not the model's health
  }
}

// The error carries the prefix "gw/", and the remaining candidates whose id starts with it are
// removed from the chain. So "gw/b" is dropped without a call and "other/c" answers.
TEST_F(PipelineFixture, GatewayWithoutUpstreamDropsItsNamespace) {
  rows = {remote_row("gw/a"), remote_row("gw/b"), remote_row("other/c")};
  make();
  route_chain = {"gw/a", "gw/b", "other/c"};
  remote->script(
      "gw/a",
      {Reply(std::unexpected(InferenceError(error::GatewayUnconfigured{"tindlow", "gw/", "no upstream", 404})))});
  ASSERT_TRUE(run(ask("q")));
  EXPECT_EQ(remote->called_ids(), (std::vector<std::string>{"gw/a", "other/c"}));
}

// Unlike the gateway case, the provider's other rows are moved back and not removed: "b" goes
// behind "c" and is still tried in the end.
TEST_F(PipelineFixture, AccountRejectionDefersTheProvider) {
  rows = {remote_row("a", "p1"), remote_row("b", "p1"), remote_row("c", "p2")};
  make();
  route_chain = {"a", "b", "c"};
  remote->script("a", {Reply(std::unexpected(InferenceError(error::AccountRejected{"p1", "no credit", 402})))});
  // "c" has to fail, or the call would end there and nothing would show that "b" was kept.
  remote->script("c", {Reply(std::unexpected(failed("down")))});
  ASSERT_TRUE(run(ask("q")));
  EXPECT_EQ(remote->called_ids(), (std::vector<std::string>{"a", "c", "b"}));
}

// The 401 alone would say little to the user. For a row of the maker's provider the engine looks
// at the credential store once the chain is exhausted, and puts the absent login into the message.
TEST_F(PipelineFixture, ExhaustedChainLeadsWithTheSignedOutMakerRoute) {
  rows = {remote_row("t", "tindlow")};
  make();
  route_chain = {"t"};
  remote->script("t", {Reply(std::unexpected(failed("API returned 401: who are you")))});
  auto r = run(ask("q"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Tindlow login is absent"), std::string::npos) << r.error().message();
  // One read for the whole routed call.
  EXPECT_EQ(credentials->reads, 1);
}

// A failed decode may leave the loaded model in a bad state, so it is evicted and the next request
// loads it again: two loads after the second run. The third run finds it loaded and the count
// stays at 2.
TEST_F(PipelineFixture, FailedLocalCandidateIsUnloadedAndReloadedNextTime) {
  rows = {local_row("l")};
  management->enabled = {"l"};
  make();
  // One scripted failure; the later runs get the fake's ordinary answer.
  local->replies.push_back(Reply(std::unexpected(failed("decode broke"))));
  ASSERT_FALSE(run(ask("q", "l")));
  EXPECT_EQ(admission->evicted, std::vector<std::string>{"l"});
  ASSERT_TRUE(run(ask("q", "l")));
  EXPECT_EQ(local->loads, 2);
  ASSERT_TRUE(run(ask("q", "l")));
  EXPECT_EQ(local->loads, 2);  // kept loaded after a success
}

// ----- Result assembly ---------------------------------------------------------------------------

TEST_F(PipelineFixture, SuccessBooksUsageOrTheEstimates) {
  rows = {remote_row("a"), local_row("l")};
  management->enabled = {"l"};
  make();
  // Input 120, output 30, cache read 100. When the back-end reports usage, the result and the
  // profile take these numbers as they are.
  remote->script("a", {text_reply("fine", TokenUsage{120, 30, 100, 0})});
  auto r = run(ask("q", "a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage, (TokenUsage{120, 30, 100, 0}));
  EXPECT_EQ(profile("a")->total_input_tokens, 120u);
  EXPECT_EQ(profile("a")->total_output_tokens, 30u);
  EXPECT_EQ(profile("a")->total_cache_read_input_tokens, 100u);

  // Runs of spaces and the tab each separate two words, so this counts as three output tokens.
  local->replies.push_back(text_reply("one   two \t three"));
  auto l = run(ask("abcdefgh", "l"));
  ASSERT_TRUE(l);
  // The estimates go to the tracker alone. The result must not pass them off as usage reported by
  // the back-end.
  EXPECT_FALSE(l->usage.has_value());
  EXPECT_EQ(profile("l")->total_output_tokens, 3u);
  // The prompt has 8 characters, and at four per token that makes 2.
  EXPECT_EQ(profile("l")->total_input_tokens, 2u);
}

// A local model has no separate channel for tool calls and writes them into its text, so the
// engine parses the markup and cuts it out. A remote reply with the same markup is ordinary text,
// because that protocol carries tool calls on their own.
TEST_F(PipelineFixture, LocalToolCallsAreRecoveredFromTextButRemoteTextIsNot) {
  rows = {remote_row("a"), local_row("l", 1000, {ModelCapability::Generate, ModelCapability::ToolUse})};
  management->enabled = {"l"};
  make();
  auto req = ask("q", "l");
  req.tools = std::vector<gax_json::Value>{named_tool()};
  local->replies.push_back(text_reply("before<tool_call>{}</tool_call>"));
  auto l = run(req);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "before");
  ASSERT_EQ(l->tool_calls.size(), 1u);
  EXPECT_EQ(local->generated.back().prompt, "rendered:0");  // tools flattened into the prompt

  // The same request with another model, so the tools are offered here as well and the kind of
  // back-end is the sole difference.
  req.model = "a";
  remote->script("a", {text_reply("before<tool_call>{}</tool_call>")});
  auto r = run(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tool_calls.empty());
}

// One failure and one success on the same row: the breaker goes from 1 to 0, while the tracker
// keeps both, two calls with one success. A second booking of either outcome would show in
// `total_calls`.
TEST_F(PipelineFixture, SuccessClosesTheBreakerAndBooksTheOutcomeOnce) {
  rows = {remote_row("a")};
  make();
  remote->script("a", {Reply(std::unexpected(failed("API returned 500: x")))});
  ASSERT_FALSE(run(ask("q", "a")));
  EXPECT_EQ(breaker_failures("a"), 1u);
  ASSERT_TRUE(run(ask("q", "a")));
  EXPECT_EQ(breaker_failures("a"), 0u);
  EXPECT_EQ(profile("a")->total_calls, 2u);
  EXPECT_EQ(profile("a")->success_count, 1u);
}

TEST_F(PipelineFixture, MediaTheProtocolCannotCarryIsRefusedBeforeSending) {
  rows = {remote_row("a"), remote_row("b")};
  make();
  route_chain = {"a", "b"};
  auto req = ask("q");
  // The `images` list may hold a video block. Both rows refuse it, so the chain runs out with the
  // typed error of the check and not with a transport failure.
  req.images = std::vector<ContentBlock>{content::VideoUrl{"https://v", std::nullopt, std::nullopt}};
  auto r = run(req);
  ASSERT_FALSE(r);
  const auto* mode = r.error().get_if<error::ModeNotImplemented>();
  ASSERT_NE(mode, nullptr) << r.error().message();
  EXPECT_EQ(mode->mode, "video-content-block");
  EXPECT_TRUE(remote->calls().empty());
  // The request was at fault, not the model, so the refusal leaves the breaker alone.
  EXPECT_EQ(breaker_failures("a"), 0u);
}

// Checks the request handed to the remote after the engine filled in its defaults: the row's name
// and not its id as the model, the derived output limit, the caller's thinking budget, and the
// context as a system message ahead of the prompt.
TEST_F(PipelineFixture, RemoteAttemptCarriesTheBuiltProviderRequest) {
  auto row = remote_row("openai/gpt-x");
  row.name = "gpt-x";
  row.context_length = 200000;
  rows = {row};
  make();
  auto req = ask("hello there", "openai/gpt-x");
  req.context = "be brief";
  req.params.budget_tokens = 5000;
  remote->script("openai/gpt-x", {text_reply(""), text_reply("ok")});  // forces the retry without thinking
  ASSERT_TRUE(run(req));
  // A named local, because `api` below refers into it and would dangle if it were bound to the
  // temporary that `calls()` returns.
  const auto calls = remote->calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].api_request);
  const auto& api = *calls[0].api_request;
  EXPECT_EQ(api.model, "gpt-x");
  EXPECT_FALSE(api.stream);
  EXPECT_EQ(api.max_tokens, 32768u);
  EXPECT_EQ(api.thinking_budget, 5000u);
  EXPECT_EQ(gax_json::to_string(api.messages),
            R"([{"content":"be brief","role":"system"},{"content":"hello there","role":"user"}])");
  EXPECT_EQ(calls[1].api_request->thinking_budget, 0u);  // thinking off sends no budget
}

TEST_F(PipelineFixture, PromptIsCutToTheWindowKeepingItsEnd) {
  // The output limit (4096) and the margin (100) leave 10 tokens: the last 40 bytes, behind the
  // marker, the earliest text dropped.
  auto row = remote_row("a");
  row.context_length = 4096 + 100 + 10;
  rows = {row};
  make();
  // 100 letters and one two-byte character make 102 bytes. The window leaves 10 tokens, or 40
  // bytes: 38 letters and the whole last character. The marker comes on top of those 40 bytes.
  ASSERT_TRUE(run(ask(std::string(100, 'x') + "\xc3\xa9", "a")));
  const auto api = *remote->calls().at(0).api_request;
  EXPECT_EQ(gax_json::to_string(api.messages),
            R"([{"content":"[...truncated...]\n)" + std::string(38, 'x') + "\xc3\xa9" + R"(","role":"user"}])");
}

// Failing to get credentials for the work context does not stop the generation: the remote is
// still asked and fails with its 500. The note is then added to that error for a "tindlow" row,
// where the credential matters, and left out for "openai".
TEST_F(PipelineFixture, WorkContextCredentialNoteSurvivesOnlyForMakerRoutes) {
  for (auto [provider, noted] : std::vector<std::pair<std::string, bool>>{{"tindlow", true}, {"openai", false}}) {
    rows = {remote_row("m", provider)};
    // Set again in each round on the shared fake, before the engine is built.
    credentials->context_credential = std::unexpected(ContextCredentialError{"membership denied"});
    make();
    route_chain = {"m"};
    remote->script("m", {Reply(std::unexpected(failed("API returned 500: down")))});
    auto req = ask("q");
    req.work_context = gax_context::WorkContext{"https://api.example", "acct", std::string("org")};
    auto r = run(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("Work-context credentials unavailable: membership denied") != std::string::npos,
              noted)
        << provider << ": " << r.error().message();
  }
}

TEST_F(PipelineFixture, UnreadableCredentialStoreIsReportedForMakerRoutes) {
  rows = {remote_row("t", "tindlow")};
  // A store that cannot be read is a different case from a missing login, and the message has to
  // say so: "unreadable" here, "absent" in the 401 test above.
  credentials->credential = std::unexpected(CredentialReadError{"keyring locked"});
  make();
  route_chain = {"t"};
  remote->script("t", {Reply(std::unexpected(failed("API returned 500: down")))});
  auto r = run(ask("q"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Tindlow credential store unreadable"), std::string::npos) << r.error().message();
  // The refresh of the routing data still took place, with an empty first value.
  EXPECT_EQ(registry_services->routing_refreshes.back(),
            (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
}

TEST_F(PipelineFixture, ExtendedThinkingIsSwitchedOnForCodeAndComplexWork) {
  auto row = remote_row("a");
  // The budget is added when the row lists this parameter, the task calls for it and the caller
  // gave none. The runs below take these conditions away one at a time.
  row.supported_params = {GenerateParam::ExtendedThinking};
  rows = {row, remote_row("plain")};
  make();
  auto code = ask("q", "a");
  code.intent = IntentHint{};
  code.intent->task = TaskHint::Code;
  ASSERT_TRUE(run(code));
  EXPECT_EQ(remote->calls().back().request.params.budget_tokens, 24000u);
  ASSERT_TRUE(run(ask("q", "a")));  // a simple prompt: no budget
  EXPECT_EQ(remote->calls().back().request.params.budget_tokens, 0u);
  code.params.budget_tokens = 7;  // never changed once given
  ASSERT_TRUE(run(code));
  EXPECT_EQ(remote->calls().back().request.params.budget_tokens, 7u);
  // "plain" does not list the parameter, so the code task alone gets no budget.
  code.model = "plain";
  // Back to zero, which counts as not given; otherwise the 7 from the run before would be kept and
  // hide what is tested.
  code.params.budget_tokens = 0;
  ASSERT_TRUE(run(code));
  EXPECT_EQ(remote->calls().back().request.params.budget_tokens, 0u);
}

TEST_F(PipelineFixture, TheAdaptiveRouterPlansTheChainWhenNoModelIsNamed) {
  rows = {remote_row("a"), remote_row("b", "anthropic")};
  real_router = true;
  make();
  // Both rows fail so that the call has to reach the second one, whichever the router puts first.
  remote->script("a", {Reply(std::unexpected(failed("API returned 503: busy")))});
  remote->script("b", {Reply(std::unexpected(failed("API returned 503: busy")))});
  auto r = run(ask("what is two plus two?"));
  ASSERT_FALSE(r);
  auto ids = remote->called_ids();
  // Which row comes first is the router's choice and no part of this test, so the ids are compared
  // in sorted order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));  // the router's fallback was tried too
  // One failure for each 503, so the sum is 2 in either order.
  EXPECT_EQ(breaker_failures("a") + breaker_failures("b"), 2u);
}

// The prompt takes two forms. A request without messages is flattened into a "Context / Request"
// text, while one with messages goes through the proposal form. The model string reaches the run
// whole, with ":high" still attached.
TEST_F(PipelineFixture, CodexRowsAreTextOnly) {
  auto row = remote_row("codex");
  row.source = source::CodexCli{"gpt-x:high"};
  rows = {row, remote_row("r")};
  make();
  auto plain = ask("q", "codex");
  plain.context = "ctx";
  auto r = run(plain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "codex ok");
  EXPECT_EQ(codex->runs.back(), (std::pair<std::string, std::string>{"Context:\nctx\n\nRequest:\nq", "gpt-x:high"}));
  // An empty list is still a list: its presence selects the proposal form, not its length.
  plain.messages = std::vector<Message>{};
  ASSERT_TRUE(run(plain));
  EXPECT_EQ(codex->runs.back().first, "proposal:ctx");

  route_chain = {"codex", "r"};
  // The row cannot take an image, so it is skipped with a fallback entry. Its breaker stays at 0
  // and the run count at 2, from the two text requests above.
  auto vision = ask("q");
  vision.images = std::vector<ContentBlock>{content::ImageUrl{"https://i", "auto"}};
  auto v = run(vision);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "ok");
  ASSERT_EQ(v->fallbacks.size(), 1u);
  EXPECT_EQ(breaker_failures("codex"), 0u);
  EXPECT_EQ(codex->runs.size(), 2u);
}

// With an offload part the local row is served by the worker. The engine compares the model the
// worker says it served with the one requested, and an answer from another model is thrown away,
// the wrongly loaded model is released and the chain goes on.
TEST_F(PipelineFixture, WorkerRoadRefusesAnotherModelsAnswer) {
  rows = {local_row("l"), remote_row("r")};
  management->enabled = {"l"};
  offload = std::make_shared<FakeOffload>();
  make();
  auto ok = run(ask("q", "l"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->text, "worker ok");
  EXPECT_EQ(admission->book->published_as.back(),
            (std::pair<std::string, std::uint64_t>{worker_process_allocation_id("l"), 777}));

  // From here on the worker answers as "other", for this run and for the one after it.
  offload->serve_instead = "other";
  route_chain = {"l", "r"};
  auto r = run(ask("q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(offload->released, std::vector<std::string>{"other"});
  ASSERT_EQ(r->fallbacks.size(), 1u);
  // The same mismatch with no candidate behind it, so its error surfaces and names both models.
  route_chain = {"l"};
  auto only = run(ask("q"));
  ASSERT_FALSE(only);
  EXPECT_NE(only.error().message().find("local worker acknowledged model 'other' for requested 'l'"),
            std::string::npos);
}

// `PendingTeardown` means that the memory is about to come free. If the worker holds the model,
// the engine has it released and reserves once more; the second reservation succeeds because just
// one refusal was queued.
TEST_F(PipelineFixture, PendingTeardownIsRetriedOnceAfterTheWorkerReleasesTheModel) {
  rows = {local_row("l")};
  management->enabled = {"l"};
  offload = std::make_shared<FakeOffload>();
  offload->resident = {"l"};
  offload->allocations["l"] = "alloc-l";
  offload->already_resident = true;
  make();
  admission->refusals["l"].push_back(refusal("l", LocalLoadVerdict::PendingTeardown));
  auto r = run(ask("q", "l"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(offload->released, std::vector<std::string>{"l"});
  // Both tries are counted, the refused one and the one that went through.
  EXPECT_EQ(admission->reserved.size(), 2u);

  // Not resident in the worker: the refusal stands.
  admission->refusals["l"].push_back(refusal("l", LocalLoadVerdict::PendingTeardown));
  auto refused = run(ask("q", "l"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::LocalAdmission>());
}

// The remote answers, but the row is missing from the snapshot the request was bound to, so the
// answer turns into an error after the call was made. Neither side is booked: no success in the
// tracker, and no failure in the breaker of a model that did its work.
TEST_F(PipelineFixture, ASuccessOutsideTheBoundCatalogueBooksNothing) {
  rows = {remote_row("a")};
  registry_services->learned_row = remote_row("late");  // known to routing, absent from the snapshot
  make();
  route_chain = {"late"};
  auto r = run(ask("q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "inference failed: resolved model `late` was absent from the catalog snapshot bound to this request");
  EXPECT_EQ(remote->called_ids(), std::vector<std::string>{"late"});
  const auto* p = profile("late");
  // An entry without a success is accepted as well as no entry at all.
  EXPECT_TRUE(p == nullptr || p->success_count == 0);
  // Held to the end of the test, because the entry found below belongs to the shared registry.
  // `breaker_failures` takes the same mutex and has no place after this line.
  std::lock_guard l(engine->breakers()->mutex);
  const auto* b = engine->breakers()->registry.find("late");
  EXPECT_TRUE(b == nullptr || b->failures == 0);
}

// 4000 characters at four per token give 1000. The second number is the row's window, and the last
// flag is true when no row was found. "A-NAME" finds the row named "a-name", so case is ignored.
// An unknown name is no error and reads like no name at all.
TEST_F(PipelineFixture, TokenEstimateAgainstANamedRow) {
  auto row = remote_row("a");
  row.context_length = 5000;
  rows = {row};
  make();
  auto req = ask(std::string(4000, 'x'));
  EXPECT_EQ(engine->estimated_tokens(nullptr, req, std::nullopt), (TokenEstimate{1000, 0, true}));
  EXPECT_EQ(engine->estimated_tokens(nullptr, req, std::string("A-NAME")), (TokenEstimate{1000, 5000, false}));
  EXPECT_EQ(engine->estimated_tokens(nullptr, req, std::string("ghost")), (TokenEstimate{1000, 0, true}));
}

// Sends what the row's handler builds and reads a saved reply with the same handler.
class HandlerRemote : public RemoteBackend {
 public:
  std::string reply_body;
  std::vector<std::string> bodies;
  std::vector<std::shared_ptr<const RemoteDeadlineCell>> deadlines;
  // Relies on the engine having filled in both the handler and the API request, as neither is
  // checked here. The call is taken by value and so lives in the coroutine's frame. A reply the
  // handler cannot parse comes back as the attempt's error.
  gax_async::Task<Reply> generate(const std::optional<gax_context::WorkContext>&, RemoteCall call) override {
    deadlines.push_back(call.deadline);
    bodies.push_back(gax_json::to_string(call.handler->build_request_body(*call.api_request)));
    auto parsed = call.handler->parse_response(reply_body);
    if (!parsed) co_return std::unexpected(parsed.error());
    co_return outcome_from_response(std::move(*parsed));
  }
};

TEST_F(PipelineFixture, AChatCompletionsRowRoundTripsThroughItsHandler) {
  auto row = remote_row("openai/gpt-x");
  row.name = "gpt-x";
  row.max_output_tokens = 1000;
  rows = {row};
  make();
  auto http = std::make_shared<HandlerRemote>();
  // The tool call's arguments are a JSON text inside a string, as this protocol sends them. The
  // usage block names no cached tokens, so the last two usage numbers are expected to be 0.
  http->reply_body =
      R"({"choices":[{"message":{"role":"assistant","content":"four","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"add","arguments":"{\"a\":2}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";
  // Built by hand because the fixture's `remote` can hold nothing but a `ScriptedRemote`.
  EngineParts p;
  p.config.state_dir = dir.path() / "state";
  p.registry = std::make_shared<const UnifiedRegistry>(rows);
  p.remote = http;
  p.env = env_from({});
  p.clock = gax_testing::ManualClock::make();
  p.files = gax_testing::FaultFileEnv::make();
  InferenceEngine e(std::move(p));
  auto req = ask("two plus two?", "openai/gpt-x");
  req.tools = std::vector<gax_json::Value>{
      *gax_json::parse(R"({"type":"function","function":{"name":"add","parameters":{"type":"object"}}})")};
  // The caller's deadline cell reaches the back-end as it is, so arming it later is seen there.
  GenerateObservers observers;
  auto deadline = std::make_shared<RemoteDeadlineCell>();
  observers.remote_deadline = deadline;
  auto r = gax_async::block_on(e.generate_tracked_with_observers(req, observers));
  ASSERT_TRUE(r) << r.error().message();
  // Comparing shared pointers compares addresses, so a copy of the cell with equal content would
  // fail here.
  EXPECT_EQ(http->deadlines, (std::vector<std::shared_ptr<const RemoteDeadlineCell>>{deadline}));
  EXPECT_EQ(r->text, "four");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "add");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  EXPECT_EQ(r->usage, (TokenUsage{12, 3, 0, 0}));
  EXPECT_EQ(e.tracker().profile("openai/gpt-x")->total_input_tokens, 12u);
  ASSERT_EQ(http->bodies.size(), 1u);
  // `auto` copies the object out of the parse result, which is gone at the end of this statement.
  const auto body = gax_json::parse(http->bodies[0])->as_object();
  EXPECT_EQ(body.at("model"), "gpt-x");
  EXPECT_EQ(gax_json::to_string(body.at("messages")), R"([{"content":"two plus two?","role":"user"}])");
  EXPECT_TRUE(body.contains("tools"));
  // Leaving the field out and sending false both ask for a whole reply, so either is accepted.
  EXPECT_TRUE(!body.contains("stream") || body.at("stream") == false);
}

// Holds every call to "slow" until released.
class GatedRemote : public RemoteBackend {
 public:
  gax_async::Event release;
  // Atomic because the test's thread polls it while the generation's thread sets it.
  std::atomic<bool> slow_started{false};
  gax_async::Task<Reply> generate(const std::optional<gax_context::WorkContext>&, RemoteCall call) override {
    if (call.row->id == "slow") {
      // Set before waiting, so once the test sees it, the request is known to be inside the
      // back-end.
      slow_started = true;
      co_await release.wait();
    }
    co_return text_reply("done " + call.row->id);
  }
};

// The order carries the test: start "slow" on its own thread, wait until it is inside the remote,
// run "fast" to its end on this thread, and release "slow" after that. If an engine lock were held
// across the remote call, "fast" could not finish, since nothing releases "slow" before it.
TEST_F(PipelineFixture, NoEngineLockIsHeldWhileARemoteRequestIsOut) {
  rows = {remote_row("slow"), remote_row("fast")};
  auto gated = std::make_shared<GatedRemote>();
  EngineParts p;
  p.config.state_dir = dir.path() / "state";
  p.registry = std::make_shared<const UnifiedRegistry>(rows);
  p.remote = gated;
  p.env = env_from({});
  p.clock = gax_testing::ManualClock::make();
  p.files = gax_testing::FaultFileEnv::make();
  InferenceEngine e(std::move(p));
  // Written by the thread and read after `join()`, so it needs no lock of its own.
  std::optional<GenerateResult> slow;
  std::thread t([&] { slow = gax_async::block_on(e.generate_tracked(ask("q", "slow"))); });
  ASSERT_TRUE(gax_testing::eventually([&] { return gated->slow_started.load(); }));
  auto fast = gax_async::block_on(e.generate_tracked(ask("q", "fast")));  // would hang behind a held lock
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->text, "done fast");
  gated->release.set();
  t.join();
  ASSERT_TRUE(slow && *slow);
  EXPECT_EQ((*slow)->text, "done slow");
}

// The function object has parameters but no name. The request is refused while it is being built,
// so the remote sees no call.
TEST_F(PipelineFixture, ANamelessToolIsRefusedBeforeSending) {
  rows = {remote_row("a")};
  make();
  auto req = ask("q", "a");
  req.tools = std::vector<gax_json::Value>{*gax_json::parse(R"({"type":"function","function":{"parameters":{}}})")};
  auto r = run(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(remote->calls().empty()) << r.error().message();
}

// ----- A forked child -----------------------------------------------------------------------------

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

// An engine made before a fork may be used in the child. A thread of the parent is inside the
// router's breaker check at the fork (it tells an observer of an open breaker under the breakers'
// lock): in the child the router's check and a generation through that engine fail at once, the
// generation with the engine's own error naming the fork; an engine whose locks were free then
// serves in the child; and the parent's engine serves once the holder has let go.
TEST_F(PipelineFixture, ABreakerLockAParentThreadHeldAtTheForkFailsTheChildsGenerationAtOnce) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << "AddressSanitizer cannot serve a forked child's threads";
  rows = {remote_row("a"), remote_row("b")};
  make();
  // Moved out first, since `make()` would otherwise destroy the first engine when it stores the
  // second. Both engines then share the scripted remote and the rows, but each has its own
  // breakers and locks.
  std::unique_ptr<InferenceEngine> held = std::move(engine);
  InferenceEngine& free = make();
  {
    std::lock_guard l(held->breakers()->mutex);
    // Three failures open the breaker of "b". The router calls the observer for a candidate it
    // excludes, so without an open breaker the parent's thread would never stop inside the check.
    // The block ends the guard before `check` runs, as the check takes the same lock.
    for (int i = 0; i < 3; ++i) held->breakers()->registry.record_failure("b");
  }
  const auto registry = held->current_registry();
  const std::vector<ModelCapability> required{ModelCapability::Generate};
  // The observer is passed by address and has to outlive the call, which the parameter does.
  // `check({})` passes an empty one and runs the plain check.
  auto check = [&](const ExclusionObserver& observer) {
    return held->router().filter_candidates(*registry, {&required, false, true, false, nullptr, &observer});
  };
  // The first function runs in the parent and parks inside the observer, with the lock held, while
  // the process forks. The second runs in the child, and its return value becomes the status: 0
  // when all steps passed, 3 to 6 for the step that failed.
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) { (void)check([&](const RouterExclusion&) { park(); }); },
      [&] {
        if (gax_testing::refused_across_fork([&] { (void)check({}); }) != 0) return 3;
        auto refused = gax_async::block_on(held->generate_tracked(ask("q", "a")));
        if (refused || !refused.error().is<error::InferenceFailed>()) return 4;
        if (refused.error().message().find("was forked") == std::string::npos) return 5;
        // The second engine's locks were free at the fork, so the child can use it even after the
        // first one has refused.
        auto served = gax_async::block_on(free.generate_tracked(ask("q", "a")));
        return served && served->text == "ok" ? 0 : 6;
      });
  EXPECT_EQ(status, 0);
  auto after = gax_async::block_on(held->generate_tracked(ask("q", "a")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->text, "ok");
  // Back in the parent the check runs through again. The breaker of "b" is still open there, so
  // "a" alone is left.
  const auto passed = check({});
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0]->id, "a");
}

}  // namespace
}  // namespace gax_inference
