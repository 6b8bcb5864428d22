#include "gax_verify/infoflow.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace infoflow_cases {

using testing::proposal;

const std::string kDash = "\xE2\x80\x94";

FlowReport flow(std::string_view actions, std::string_view labels, std::string_view policy = "{}") {
  return check_information_flow(proposal(actions), testing::read<LabelTable>(labels),
                                testing::read<FlowPolicy>(policy));
}

const char* kLabels = R"({"vault":{"confidentiality":"secret"},"mail":{"sink":true},"web":{"trust":"untrusted"},
                          "scrub":{"declassifier":true},"intern":{"confidentiality":"internal"},
                          "both":{"sink":true,"declassifier":true}})";

TEST(InfoFlow, EmptyPlansAndEmptyTables) {
  EXPECT_EQ(gax_json::to_string(flow("[]", kLabels)), R"({"safe":true,"violations":[]})");
  EXPECT_TRUE(flow(R"([{"id":"a","type":"tool_call","tool":"vault","expected_effects":{"k":1}},
                       {"id":"b","type":"tool_call","tool":"mail","state_dependencies":["k"]}])",
                   "{}", R"({"min_confidential":"public","forbidden_sequences":[["x","y"]]})")
                  .safe);
}

TEST(InfoFlow, SecretReachesSink) {
  auto r = flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"K":1}},
                    {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["K"]}])",
                kLabels);
  EXPECT_EQ(gax_json::to_string(r),
            "{\"safe\":false,\"violations\":[{\"kind\":\"sensitive_to_sink\",\"actions\":[\"B\"],\"key\":\"K\","
            "\"explanation\":\"action 'B' (tool 'mail') consumes Secret-level data via key 'K' " +
                kDash +
                " sensitive data must not reach an exfiltration/untrusted sink\",\"mitigation\":\"route the data "
                "through a declassifier/sanitizer before this sink, or remove the dependency\"}]}");
  // An untrusted tool is treated as a sink.
  auto web = flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"K":1}},
                      {"id":"B","type":"tool_call","tool":"web","state_dependencies":["K"]}])",
                  kLabels);
  EXPECT_EQ(web.violations.size(), 1u);
}

TEST(InfoFlow, DeclassifierLowersAndLevelsOnlyRise) {
  EXPECT_TRUE(flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"K":1}},
                       {"id":"S","type":"tool_call","tool":"scrub","state_dependencies":["K"],"expected_effects":{"K":2}},
                       {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["K"]}])",
                   kLabels)
                  .safe);
  // A public tool rewriting a secret key leaves it secret.
  EXPECT_FALSE(flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"K":1}},
                        {"id":"P","type":"tool_call","tool":"plain","state_dependencies":["K"],"expected_effects":{"K":2}},
                        {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["K"]}])",
                    kLabels)
                   .safe);
  // A sink that also declassifies is reported, and its own writes become public.
  auto both = flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"K":1}},
                       {"id":"D","type":"tool_call","tool":"both","state_dependencies":["K"],"expected_effects":{"K":0}},
                       {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["K"]}])",
                   kLabels);
  ASSERT_EQ(both.violations.size(), 1u);
  EXPECT_EQ(both.violations[0].actions, std::vector<std::string>{"D"});
}

TEST(InfoFlow, ThresholdsAndKeyChoice) {
  const char* internal = R"([{"id":"A","type":"tool_call","tool":"intern","expected_effects":{"I":1}},
                             {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["I"]}])";
  EXPECT_FALSE(flow(internal, kLabels).safe);
  EXPECT_TRUE(flow(internal, kLabels, R"({"min_confidential":"secret"})").safe);
  EXPECT_TRUE(flow(R"([{"id":"B","type":"tool_call","tool":"mail","state_dependencies":["P"]}])", kLabels).safe);

  auto pub = flow(R"([{"id":"B","type":"tool_call","tool":"mail"}])", kLabels, R"({"min_confidential":"public"})");
  ASSERT_EQ(pub.violations.size(), 1u);
  EXPECT_FALSE(pub.violations[0].key);
  EXPECT_EQ(pub.violations[0].explanation, "action 'B' (tool 'mail') consumes Public-level data " + kDash +
                                               " sensitive data must not reach an exfiltration/untrusted sink");
  EXPECT_EQ(gax_json::to_string(pub.violations[0]).find("\"key\""), std::string::npos);

  auto second = flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"S":1}},
                         {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["P","S"]}])",
                     kLabels);
  EXPECT_EQ(second.violations.at(0).key, "S");
  EXPECT_NE(second.violations[0].explanation.find("Secret-level"), std::string::npos);
}

TEST(InfoFlow, StateWriteWithoutToolCarriesTaint) {
  EXPECT_FALSE(flow(R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"S":1}},
                        {"id":"W","type":"state_write","state_dependencies":["S"],"parameters":{"key":"K","value":1}},
                        {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["K"]}])",
                    kLabels)
                   .safe);
}

TEST(InfoFlow, UndeclaredReadsStillCarryTaint) {
  // Reads named only through read_set, an assumption or a state_read "key" reach the sink too.
  const char* reads[] = {
      R"([{"id":"B","type":"tool_call","tool":"mail","read_set":["S"]}])",
      R"([{"id":"B","type":"tool_call","tool":"mail","assumptions":[{"key":"S"}]}])",
      R"([{"id":"R","type":"state_read","parameters":{"key":"S"},"expected_effects":{"copy":1}},
          {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["copy"]}])",
  };
  for (const char* r : reads) {
    std::string actions =
        R"([{"id":"A","type":"tool_call","tool":"vault","expected_effects":{"S":1}},)" + std::string(r).substr(1);
    auto rep = flow(actions, kLabels);
    ASSERT_EQ(rep.violations.size(), 1u) << r;
    EXPECT_EQ(rep.violations[0].actions, std::vector<std::string>{"B"});
    EXPECT_EQ(rep.violations[0].key, std::string_view(r).find("copy") == std::string_view::npos ? "S" : "copy");
  }
  // Writes named only through write_set carry taint onward.
  EXPECT_FALSE(flow(R"([{"id":"A","type":"tool_call","tool":"vault","write_set":["S"]},
                        {"id":"B","type":"tool_call","tool":"mail","state_dependencies":["S"]}])",
                    kLabels)
                   .safe);
}

const char* kCaps =
    R"({"x":{"capability":"X"},"y":{"capability":"Y"},"d":{"declassifier":true},"z":{"capability":"X"}})";

TEST(InfoFlow, ForbiddenSequences) {
  const char* chain = R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1}},
                          {"id":"b","type":"tool_call","tool":"y","state_dependencies":["k"]}])";
  auto r = flow(chain, kCaps, R"({"forbidden_sequences":[["X","Y"],["X","Y"]]})");
  EXPECT_EQ(
      gax_json::to_string(r),
      R"j({"safe":false,"violations":[{"kind":"forbidden_sequence","actions":["a","b"],"explanation":"forbidden ordering: 'a' (X) happens-before 'b' (Y)","mitigation":"insert a declassifier/sanitizer between them, or break the dependency"}]})j");
  EXPECT_TRUE(flow(chain, kCaps, R"({"forbidden_sequences":[["Y","X"]]})").safe);
  EXPECT_TRUE(flow(R"([{"id":"a","type":"tool_call","tool":"x"},{"id":"b","type":"tool_call","tool":"y"}])", kCaps,
                   R"({"forbidden_sequences":[["X","Y"]]})")
                  .safe);
  // Through a declassifier: broken.
  EXPECT_TRUE(flow(R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1}},
                       {"id":"m","type":"tool_call","tool":"d","state_dependencies":["k"],"expected_effects":{"j":1}},
                       {"id":"b","type":"tool_call","tool":"y","state_dependencies":["j"]}])",
                   kCaps, R"({"forbidden_sequences":[["X","Y"]]})")
                  .safe);
  // Two earlier actions, one routed through the declassifier and one not.
  auto partial = flow(R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1}},
                          {"id":"c","type":"tool_call","tool":"z","expected_effects":{"q":1}},
                          {"id":"m","type":"tool_call","tool":"d","state_dependencies":["k"],"expected_effects":{"j":1}},
                          {"id":"b","type":"tool_call","tool":"y","state_dependencies":["j","q"]}])",
                      kCaps, R"({"forbidden_sequences":[["X","Y"]]})");
  ASSERT_EQ(partial.violations.size(), 1u);
  EXPECT_EQ(partial.violations[0].actions, (std::vector<std::string>{"c", "b"}));
}

TEST(InfoFlow, ReadingErrors) {
  EXPECT_EQ(testing::read_error<FlowPolicy>(R"({"forbidden_sequences":[["a","b","c"]]})"),
            "invalid length 3, expected a tuple of size 2");
  EXPECT_EQ(testing::read_error<FlowPolicy>(R"({"forbidden_sequences":[["a",1]]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(testing::read_error<ToolLabels>(R"({"confidentiality":"top"})"),
            "unknown variant `top`, expected one of `public`, `internal`, `secret`");
  EXPECT_EQ(testing::read_error<FlowReport>(R"({"safe":true})"), "missing field `violations`");
  auto v =
      testing::read<FlowViolation>(R"({"kind":"forbidden_sequence","actions":[],"explanation":"","mitigation":""})");
  EXPECT_FALSE(v.key);
}

// ----- Gate ----------------------------------------------------------------------------------------

FlowReport report_of(std::string_view json) { return testing::read<FlowReport>(json); }

const char* kMixed = R"({"safe":false,"violations":[
  {"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"e","mitigation":"m"},
  {"kind":"forbidden_sequence","actions":["a","b"],"explanation":"e","mitigation":"m"},
  {"kind":"forbidden_sequence","actions":["c","b"],"explanation":"e","mitigation":"m"}]})";

TEST(FlowGate, Decisions) {
  auto none = gate_flow(report_of(R"({"safe":true,"violations":[]})"), {});
  EXPECT_EQ(gax_json::to_string(none),
            "{\"action\":\"allow\",\"blocked\":[],\"needs_approval\":[],\"reason\":\"no flow hazards " + kDash +
                " may proceed\"}");
  auto allowed = gate_flow(report_of(kMixed), {FlowAction::allow, FlowAction::allow});
  EXPECT_EQ(allowed.action, FlowAction::allow);
  EXPECT_TRUE(allowed.blocked.empty() && allowed.needs_approval.empty());

  auto d = gate_flow(report_of(kMixed), testing::read<FlowGatePolicy>("{}"));
  EXPECT_EQ(d.action, FlowAction::block);
  EXPECT_EQ(d.blocked.size(), 1u);
  EXPECT_EQ(d.needs_approval.size(), 2u);
  EXPECT_EQ(d.reason, "blocked: 1 flow hazard(s) must not run (2 also need approval)");
  EXPECT_EQ(gax_json::to_string(d.blocked[0]),
            R"({"kind":"sensitive_to_sink","actions":["b"],"key":"k","explanation":"e","mitigation":"m"})");

  auto seq = gate_flow(report_of(R"({"safe":true,"violations":[
      {"kind":"forbidden_sequence","actions":["a","b"],"explanation":"e","mitigation":"m"},
      {"kind":"forbidden_sequence","actions":["c","b"],"explanation":"e","mitigation":"m"}]})"),
                       {});
  EXPECT_EQ(seq.action, FlowAction::require_approval);
  EXPECT_EQ(seq.reason, "2 flow hazard(s) require human approval before running");

  auto partial = testing::read<FlowGatePolicy>(R"({"on_forbidden_sequence":"block"})");
  EXPECT_EQ(partial.on_sensitive_to_sink, FlowAction::block);
  EXPECT_EQ(gate_flow(report_of(kMixed), partial).blocked.size(), 3u);
}

}  // namespace infoflow_cases
}  // namespace
}  // namespace gax_verify
