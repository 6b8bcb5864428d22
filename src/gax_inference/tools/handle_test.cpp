// The action runtime's inference slot filled by this engine's model port: built-in inference tool
// calls of a proposal reach the engine's tool facade, values come back as outputs and errors as
// failures with the error's display text.
#include <gtest/gtest.h>

#include "gax_async/runtime.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/tools/handle.hpp"
#include "gax_ir/actions.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference::tools {
namespace {

using namespace gax_inference::testing;

TEST(RuntimeSlot, BuiltinInferenceToolsReachTheEngine) {
  gax_testing::TempDir dir;
  auto remote = std::make_shared<ScriptedRemote>();
  remote->script("r", {text_reply("from the engine", TokenUsage{5, 2, 0, 0})});
  EngineParts p;
  p.config.state_dir = dir.path() / "state";
  p.config.models_dir = dir.path() / "models";
  p.registry = std::make_shared<const UnifiedRegistry>(std::vector<ModelSchema>{remote_row("r")});
  p.credentials = std::make_shared<FakeCredentials>();
  p.remote = remote;
  p.registry_services = std::make_shared<FakeRegistryServices>();
  p.clock = gax_testing::ManualClock::make();
  p.files = gax_testing::FaultFileEnv::make();
  p.env = env_from({});
  p.route = [](const RouteContext&, const ExclusionObserver&) { return chain_decision({"r"}); };
  auto engine = std::make_shared<InferenceEngine>(std::move(p));

  auto rt = gax_engine::executor::Runtime::create(gax_testing::ManualClock::make(),
                                                  gax_services::test_services({}).processes);
  rt->with_inference(std::make_shared<EngineHandle>(std::make_shared<EngineTools>(engine)));
  // Validation admits only known tools: the inference tools are declared like any other.
  for (const char* name : {"infer", "classify"})
    ASSERT_TRUE(gax_async::block_on(rt->register_tool_schema(gax_ir::ToolSchema::with_name(name))));
  auto proposal = gax_json::from_str<gax_ir::ActionProposal>(R"({"id":"p1","source":"test","actions":[
      {"id":"ask","type":"tool_call","tool":"infer","parameters":{"prompt":"hello"}},
      {"id":"sort","type":"tool_call","tool":"classify","parameters":{"text":"t","labels":["a","b"],"model":"nope"},
       "failure_behavior":"skip"}]})");
  ASSERT_TRUE(proposal) << proposal.error().message();
  const auto result = rt->execute_blocking(*proposal);
  ASSERT_EQ(result.results.size(), 2u);
  const auto& ask = result.results[0].action_id == "ask" ? result.results[0] : result.results[1];
  const auto& sort = result.results[0].action_id == "ask" ? result.results[1] : result.results[0];
  ASSERT_EQ(ask.status, gax_ir::ActionStatus::succeeded) << ask.error.value_or("");
  ASSERT_TRUE(ask.output.has_value());
  EXPECT_EQ(ask.output->as_object().at("text"), "from the engine");
  EXPECT_EQ(ask.output->as_object().at("usage").as_object().at("prompt_tokens"), 5);
  EXPECT_NE(sort.status, gax_ir::ActionStatus::succeeded);
  EXPECT_EQ(sort.error.value_or(""), "model not found: nope");
  ASSERT_EQ(remote->calls().size(), 1u);
  EXPECT_EQ(remote->calls()[0].request.prompt, "hello");
}

}  // namespace
}  // namespace gax_inference::tools
