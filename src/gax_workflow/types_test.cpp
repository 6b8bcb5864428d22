#include "gax_workflow/types.hpp"

#include <gtest/gtest.h>

#include "gax_workflow/error.hpp"
#include "gax_workflow/result.hpp"

namespace gax_workflow {
namespace {

template <class T>
std::string round_trip(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  if (!r) return "ERR " + r.error().message();
  return gax_json::to_string(*r);
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  if (r) return "read";
  return r.error().text;
}

TEST(WorkflowDocument, WritesDefaultsAndLeavesOutAbsentKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":"w","name":"W","start":"a","stages":[],"edges":[]})",
       R"({"id":"w","name":"W","start":"a","stages":[],"edges":[],"max_iterations":100,"metadata":{}})"},
      {R"({"id":"w","name":"W","start":"a","goal":null,"stages":[],"edges":[]})",
       R"({"id":"w","name":"W","start":"a","stages":[],"edges":[],"max_iterations":100,"metadata":{}})"},
      {R"({"id":"w","name":"W","start":"a","goal":"","stages":[],"edges":[]})",
       R"({"id":"w","name":"W","start":"a","goal":"","stages":[],"edges":[],"max_iterations":100,"metadata":{}})"},
      {R"(["w","W","a",null,[],[]])",
       R"({"id":"w","name":"W","start":"a","stages":[],"edges":[],"max_iterations":100,"metadata":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Workflow>(c.in), c.out) << c.in;
}

TEST(WorkflowDocument, RecordsKeepTheirKeyOrderAndOmissions) {
  EXPECT_EQ(round_trip<ApprovalField>(R"({"name":"x"})"),
            R"({"name":"x","label":"","field_type":"text","required":false})");
  EXPECT_EQ(round_trip<ApprovalField>(R"({"required":true,"options":["a","b"],"name":"x"})"),
            R"({"name":"x","label":"","field_type":"text","options":["a","b"],"required":true})");
  EXPECT_EQ(round_trip<Edge>(R"({"from":"a","to":"b"})"), R"({"from":"a","to":"b","conditions":[],"label":""})");
  EXPECT_EQ(
      round_trip<Stage>(R"({"id":"s","name":"S","description":"gone","timeout_ms":0,
      "step":{"type":"dedup","items_from":"i","into":"o","store":"s","hash_fields":[],"ttl_secs":null}})"),
      R"({"id":"s","name":"S","step":{"type":"dedup","items_from":"i","into":"o","store":"s"},"timeout_ms":0,"metadata":{}})");
  EXPECT_EQ(round_trip<StageStep>(R"({"items_from":"i","into":"o","store":"s","ttl_secs":0,"type":"dedup"})"),
            R"({"type":"dedup","items_from":"i","into":"o","store":"s","ttl_secs":0})");
  EXPECT_EQ(round_trip<StageStep>(R"({"type":"deliver","sinks":[],"payload_key":""})"),
            R"({"type":"deliver","sinks":[],"payload_key":""})");
  EXPECT_EQ(round_trip<StageStep>(R"({"type":"approval","prompt":"ok?","output_key":""})"),
            R"({"type":"approval","prompt":"ok?","fields":[],"output_key":""})");
  EXPECT_EQ(round_trip<StageStep>(R"(["approval","ok?",[],"k"])"),
            R"({"type":"approval","prompt":"ok?","fields":[],"output_key":"k"})");
  EXPECT_EQ(round_trip<StageStep>(R"({"type":"pattern","pattern":{"vote":null},"task":"t","agents":[]})"),
            R"({"type":"pattern","pattern":"vote","task":"t","agents":[],"config":{}})");
  EXPECT_EQ(
      round_trip<StageStep>(
          R"({"type":"loop_until","max_iterations":2,"body":{"type":"for_each","items_from":"xs","body":{"type":"approval","prompt":"p","output_key":"o"}}})"),
      R"({"type":"loop_until","body":{"type":"for_each","items_from":"xs","body":{"type":"approval","prompt":"p","fields":[],"output_key":"o"},"max_concurrent":0},"until":[],"max_iterations":2})");
  EXPECT_EQ(round_trip<CompensationHandler>(R"({"stage_id":"undo","type":"stage_ref"})"),
            R"({"type":"stage_ref","stage_id":"undo"})");
}

TEST(WorkflowDocument, BadInputGetsTheReadersMessage) {
  struct Case {
    const char* in;
    const char* message;
  } steps[] = {
      {R"({"prompt":"p","output_key":"o"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"approval","type":"approval","prompt":"p","output_key":"o"})", "duplicate field `type`"},
      {R"({"type":"Approval"})",
       "unknown variant `Approval`, expected one of `pattern`, `proposal`, `sub_workflow`, `approval`, `loop_until`, "
       "`for_each`, `dedup`, `deliver`"},
      {R"({"type":"loop-until"})",
       "unknown variant `loop-until`, expected one of `pattern`, `proposal`, `sub_workflow`, `approval`, "
       "`loop_until`, `for_each`, `dedup`, `deliver`"},
      {R"({"type":"loop_until","body":{"type":"approval","prompt":"p","output_key":"o"}})",
       "missing field `max_iterations`"},
      {R"({"type":"loop_until","max_iterations":1})", "missing field `body`"},
      {R"(["approval","p"])", "invalid length 2, expected struct ApprovalStep with 3 elements"},
      {R"(["approval"])", "invalid length 0, expected struct ApprovalStep with 3 elements"},
      {R"(["proposal",{"actions":[]},1])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : steps) EXPECT_EQ(read_error<StageStep>(c.in), c.message) << c.in;
  EXPECT_EQ(read_error<Workflow>(R"({"id":"w","name":"W","start":"a","stages":[]})"), "missing field `edges`");
  EXPECT_EQ(read_error<Workflow>(R"({"id":"w","name":"W","edges":[]})"), "missing field `start`");
  EXPECT_EQ(read_error<Workflow>(R"(["w","W","a"])"), "invalid length 4, expected struct Workflow with 8 elements");
  EXPECT_EQ(read_error<CompensationHandler>(R"({"type":"stage_ref"})"), "missing field `stage_id`");
  for (const char* n : {"4294967296", "-1", "100.0"})
    EXPECT_NE(
        read_error<Workflow>(
            std::string(R"({"id":"w","name":"W","start":"a","stages":[],"edges":[],"max_iterations":)") + n + "}"),
        "read")
        << n;
  EXPECT_EQ(
      read_error<Workflow>(R"({"id":"w","name":"W","start":"a","stages":[],"edges":[],"max_iterations":4294967295})"),
      "read");
}

// Nested steps (loop and for-each bodies, everything inside a sub-workflow)
// also name their kind by its position; the outermost step and a top-level
// stage's compensation handler keep the text tag.
TEST(WorkflowDocument, NestedStepsAndHandlersTakeIntegerTags) {
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {
      {R"({"type":"loop_until","max_iterations":2,"body":{"type":1,"proposal":{"id":"p","source":"s","actions":[],"timestamp":"2026-01-02T03:04:05Z","context":{}}}})",
       R"({"type":"loop_until","body":{"type":"proposal","proposal":{"id":"p","source":"s","actions":[],"timestamp":"2026-01-02T03:04:05Z","context":{}}},"until":[],"max_iterations":2})"},
      {R"({"type":"for_each","items_from":"xs","body":[7,[],null]})",
       R"({"type":"for_each","items_from":"xs","body":{"type":"deliver","sinks":[]},"max_concurrent":0})"},
      {R"({"type":"for_each","items_from":"xs","body":{"type":3,"prompt":"p","output_key":"o"}})",
       R"({"type":"for_each","items_from":"xs","body":{"type":"approval","prompt":"p","fields":[],"output_key":"o"},"max_concurrent":0})"},
      // A sub-workflow's stages: their steps and their handlers.
      {R"({"type":"sub_workflow","workflow":{"id":"c","name":"C","start":"a","edges":[],"stages":[
          {"id":"a","name":"A","step":[6,"i","o","s"],"compensation":{"type":1,"stage_id":"u"}},
          {"id":"u","name":"U","step":{"type":"proposal","proposal":{"id":"p","source":"s","actions":[],"timestamp":"2026-01-02T03:04:05Z","context":{}}},"compensation":[0,{"id":"q","source":"s","actions":[],"timestamp":"2026-01-02T03:04:05Z","context":{}}]}]}})",
       R"({"type":"sub_workflow","workflow":{"id":"c","name":"C","start":"a","stages":[{"id":"a","name":"A","step":{"type":"dedup","items_from":"i","into":"o","store":"s"},"compensation":{"type":"stage_ref","stage_id":"u"},"metadata":{}},{"id":"u","name":"U","step":{"type":"proposal","proposal":{"id":"p","source":"s","actions":[],"timestamp":"2026-01-02T03:04:05Z","context":{}}},"compensation":{"type":"proposal","proposal":{"id":"q","source":"s","actions":[],"timestamp":"2026-01-02T03:04:05Z","context":{}}},"metadata":{}}],"edges":[],"max_iterations":100,"metadata":{}}})"},
  };
  for (const auto& c : ok) {
    auto r = gax_json::from_str<StageStep>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(gax_json::to_string(*r), c.out) << c.in;
  }
  struct Bad {
    const char* in;
    const char* message;
  } bad[] = {
      {R"({"type":1,"proposal":{"actions":[]}})", "invalid type: integer `1`, expected variant identifier"},
      {R"([1,{"actions":[]}])", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"loop_until","max_iterations":1,"body":{"type":8}})",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"type":"loop_until","max_iterations":1,"body":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"loop_until","max_iterations":1,"body":{"type":1.0}})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"sub_workflow","workflow":{"id":"c","name":"C","start":"a","edges":[],"stages":[
          {"id":"a","name":"A","step":[1,{"actions":[]}],"compensation":{"type":2,"stage_id":"u"}}]}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_error<StageStep>(c.in), c.message) << c.in;
  EXPECT_EQ(read_error<CompensationHandler>(R"({"type":0,"proposal":{"actions":[]}})"),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(read_error<Stage>(R"({"id":"a","name":"A","step":{"type":1,"proposal":{"actions":[]}}})"),
            "invalid type: integer `1`, expected variant identifier");
  // The value reader that templating uses follows the same rules.
  auto v = gax_json::from_str<Value>(
      R"({"type":"loop_until","max_iterations":1,"body":{"type":1,"proposal":{"actions":[]}}})");
  ASSERT_TRUE(v);
  auto from_value = gax_json::from_value<StageStep>(*v);
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_TRUE((*from_value->get_if<LoopUntilStep>()->body).is<ProposalStep>());
}

TEST(WorkflowDocument, LookupsTakeTheFirstStageAndEdgesInOrder) {
  auto wf = gax_json::from_str<Workflow>(R"({"id":"w","name":"W","start":"a","stages":[
      {"id":"a","name":"first","step":{"type":"proposal","proposal":{"actions":[]}}},
      {"id":"a","name":"second","step":{"type":"proposal","proposal":{"actions":[]}}}],
      "edges":[{"from":"a","to":"x"},{"from":"b","to":"y"},{"from":"a","to":"z"}]})");
  ASSERT_TRUE(wf) << wf.error().message();
  ASSERT_NE(wf->stage("a"), nullptr);
  EXPECT_EQ(wf->stage("a")->name, "first");
  EXPECT_EQ(wf->stage("A"), nullptr);
  auto out = wf->outgoing_edges("a");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->to, "x");
  EXPECT_EQ(out[1]->to, "z");
  EXPECT_TRUE(wf->outgoing_edges("q").empty());
  // A deep copy: changing the copy leaves the original.
  Workflow copy = *wf;
  copy.stages[0].name = "changed";
  EXPECT_EQ(wf->stages[0].name, "first");
}

TEST(WorkflowDocument, StepsSurviveTheGenericValueForm) {
  auto step = gax_json::from_str<StageStep>(
      R"({"type":"sub_workflow","workflow":{"id":"c","name":"C","start":"x","stages":[{"id":"x","name":"X",
          "step":{"type":"for_each","items_from":"i","body":{"type":"dedup","items_from":"a","into":"b","store":"s","hash_fields":["k"]}},
          "compensation":{"type":"stage_ref","stage_id":"x"}}],"edges":[]}})");
  ASSERT_TRUE(step) << step.error().message();
  auto back = gax_json::from_value<StageStep>(gax_json::to_value(*step));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(gax_json::to_string(*back), gax_json::to_string(*step));
}

TEST(WorkflowErrors, DisplayTexts) {
  EXPECT_EQ(WorkflowError::cycle_limit(3).display(), "cycle limit reached after 3 iterations");
  EXPECT_EQ(WorkflowError::cycle_limit(0).display(), "cycle limit reached after 0 iterations");
  EXPECT_EQ(WorkflowError::stage_timeout("fetch", 1500).display(), "stage 'fetch' timed out after 1500ms");
  EXPECT_EQ(WorkflowError::no_start_stage().display(), "no start stage defined");
  EXPECT_EQ(WorkflowError::stage_failed("map_reduce", "why").display(), "stage 'map_reduce' failed: why");
  EXPECT_EQ(WorkflowError::stage_not_found("").display(), "stage not found: ''");
  EXPECT_EQ(WorkflowError::agent(gax_multi::MultiError::invalid_config("x")).display(),
            "agent error: invalid pattern configuration: x");
  EXPECT_EQ(WorkflowError::approval_in_sub_workflow("child").display(),
            "approval gates inside sub-workflows are not yet supported (stage 'child')");
  EXPECT_EQ(WorkflowError::invalid_resume("r").display(), "invalid resume: r");
  EXPECT_EQ(WorkflowError::invalid_approval_input("r").display(), "invalid approval input: r");
  EXPECT_EQ(WorkflowError::edge_condition_unsatisfied("a", "b").display(), "edge condition unsatisfied: a -> b");
}

TEST(RunResults, ReadAndWriteTheirForms) {
  const char* completed =
      R"({"workflow_id":"w","workflow_name":"W","status":"completed","stages":[{"stage_id":"a","stage_name":"A","status":"failed","output":{"type":"empty"},"duration_ms":12.0,"error":"boom"}],"compensations":[],"duration_ms":1.5,"timestamp":"2026-01-02T03:04:05Z","final_state":{}})";
  EXPECT_EQ(round_trip<WorkflowResult>(completed), completed);
  EXPECT_EQ(
      round_trip<StageResult>(
          R"({"stage_id":"a","stage_name":"A","status":"succeeded","output":{"extra":1,"type":"empty"},"duration_ms":12})"),
      R"({"stage_id":"a","stage_name":"A","status":"succeeded","output":{"type":"empty"},"duration_ms":12.0})");
  EXPECT_EQ(
      read_error<WorkflowResult>(
          R"({"workflow_id":"w","workflow_name":"W","status":"completed","stages":[],"duration_ms":1,"timestamp":"2026-01-02T03:04:05Z"})"),
      "missing field `compensations`");
  EXPECT_NE(read_error<StageOutput>(R"({"type":"Loop"})")
                .find("expected one of `pattern`, `proposal`, `sub_workflow`, "
                      "`approval`, `review`, `loop`, `for_each`, `dedup`, "
                      "`deliver`, `empty`"),
            std::string::npos);
  EXPECT_EQ(
      round_trip<StageOutput>(
          R"({"passed":true,"blocker_count":0,"findings":[],"reviewer":{"name":"r","answer":"a","turns":1,"tool_calls":0,"duration_ms":0.0,"error":null},"type":"review"})"),
      R"({"type":"review","passed":true,"blocker_count":0,"findings":[],"reviewer":{"name":"r","answer":"a","turns":1,"tool_calls":0,"duration_ms":0.0,"error":null},"inconclusive":false})");
  EXPECT_EQ(read_error<WorkflowStatus>(R"("Completed")").substr(0, 27), "unknown variant `Completed`");
  // A nested result keeps every level.
  const char* nested =
      R"({"type":"sub_workflow","result":{"workflow_id":"c","workflow_name":"C","status":"completed","stages":[{"stage_id":"x","stage_name":"X","status":"succeeded","output":{"type":"loop","iterations":2,"satisfied":false,"iterations_output":[{"type":"dedup","total":3,"unseen":1},{"type":"empty"}]},"duration_ms":1.0}],"compensations":[],"duration_ms":2.0,"timestamp":"2026-01-02T03:04:05.500Z","final_state":{}}})";
  EXPECT_EQ(round_trip<StageOutput>(nested), nested);
}

}  // namespace
}  // namespace gax_workflow
