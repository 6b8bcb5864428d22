// The skill proxies against the scripted daemon.
#include "gax_daemon_client/proxy/skills.hpp"

#include <limits>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::skills_test {
namespace {

using namespace testing;
using OptText = std::optional<std::string>;
using OptU32 = std::optional<std::uint32_t>;
using OptF64 = std::optional<double>;

class SkillProxies : public ProxyTest {};

std::vector<Case> good_cases() {
  return {
      {"skill_find", "skill.find", GAX_RUN(proxy_skill_find(c, "p", "u", "t", std::nullopt)),
       R"({"persona":"p","task":"t","url":"u"})", R"({"skills":[]})", R"(ok:{"skills":[]})"},
      {"skill_find max", "skill.find", GAX_RUN(proxy_skill_find(c, "p", "u", "t", OptU32(0))),
       R"({"max_results":0,"persona":"p","task":"t","url":"u"})", "null", "ok:null"},
      {"skill_meta", "skill.meta", GAX_RUN(proxy_skill_meta(c, "k")), R"({"key":"k"})", R"({"name":"n"})",
       R"(ok:{"name":"n"})"},
      {"skills_list", "skills.list", GAX_RUN(proxy_skills_list(c, std::nullopt)), "null", "[]", "ok:[]"},
      {"skills_list domain", "skills.list", GAX_RUN(proxy_skills_list(c, OptText(R"({"domain":"web"})"))),
       R"({"domain":"web"})", "[]", "ok:[]"},
      {"skill_export", "skill.export", GAX_RUN(proxy_skill_export(c, "k")), R"({"key":"k"})", R"("# md")", "ok:# md"},
      {"skill_export null", "skill.export", GAX_RUN(proxy_skill_export(c, "k")), R"({"key":"k"})", "null", "ok:none"},
      {"skill_import", "skill.import", GAX_RUN(proxy_skill_import(c, "# md")), R"({"markdown":"# md"})",
       R"({"imported":true})", "ok:true"},
      {"skill_import not", "skill.import", GAX_RUN(proxy_skill_import(c, "x")), R"({"markdown":"x"})",
       R"({"imported":false,"pending_approval":null})", "ok:false"},
      {"skill_ingest", "skill.ingest", GAX_RUN(proxy_skill_ingest(c, R"({"name":"n","code":"c"})")),
       R"({"code":"c","name":"n"})", R"({"id":1})", R"(ok:{"id":1})"},
      {"skill_repair", "skill.repair", GAX_RUN(proxy_skill_repair(c, "s")), R"({"skill_name":"s"})",
       R"({"code":"fix it"})", "ok:fix it"},
      {"skill_repair null code", "skill.repair", GAX_RUN(proxy_skill_repair(c, "s")), R"({"skill_name":"s"})",
       R"({"code":null})", "ok:none"},
      {"skill_repair missing code", "skill.repair", GAX_RUN(proxy_skill_repair(c, "s")), R"({"skill_name":"s"})", "{}",
       "ok:none"},
      {"skill_repair bare string", "skill.repair", GAX_RUN(proxy_skill_repair(c, "s")), R"({"skill_name":"s"})",
       R"("code")", "ok:none"},
      {"skill_repair null", "skill.repair", GAX_RUN(proxy_skill_repair(c, "s")), R"({"skill_name":"s"})", "null",
       "ok:none"},
      {"skill_report", "skill.report", GAX_RUN(proxy_skill_report(c, "s", "success")),
       R"({"outcome":"success","skill_name":"s"})", "null", "ok:null"},
      {"skills_evolve", "skills.evolve", GAX_RUN(proxy_skills_evolve(c, "[]", "web")),
       R"({"domain":"web","events":[]})", R"({"evolved":[]})", R"(ok:{"evolved":[]})"},
      {"skills_distill", "skills.distill", GAX_RUN(proxy_skills_distill(c, R"([{"e":1}])")), R"({"events":[{"e":1}]})",
       "[]", "ok:[]"},
      {"skills_ingest_distilled", "skills.ingest_distilled", GAX_RUN(proxy_skills_ingest_distilled(c, "[]")),
       R"({"skills":[]})", R"({"ingested":3})", "ok:3"},
      {"skills_ingest_distilled wide", "skills.ingest_distilled", GAX_RUN(proxy_skills_ingest_distilled(c, "[]")),
       R"({"skills":[]})", R"({"ingested":4294967296})", "ok:4294967296"},
      {"skills_ingest_provisional", "skills.ingest_provisional",
       GAX_RUN(proxy_skills_ingest_provisional(c, "[1]", std::nullopt)), R"({"skills":[1]})", R"({"ingested":0})",
       "ok:0"},
      {"skills_ingest_provisional tenant", "skills.ingest_provisional",
       GAX_RUN(proxy_skills_ingest_provisional(c, "[]", OptText(""))), R"({"skills":[],"tenant":""})",
       R"({"ingested":2})", "ok:2"},
      {"domains", "skills.domains_needing_evolution", GAX_RUN(proxy_skills_domains_needing_evolution(c, std::nullopt)),
       "{}", R"(["web","mail"])", R"(ok:["web","mail"])"},
      {"domains threshold", "skills.domains_needing_evolution",
       GAX_RUN(proxy_skills_domains_needing_evolution(c, OptF64(0.5))), R"({"threshold":0.5})", "[]", "ok:[]"},
      {"domains NaN", "skills.domains_needing_evolution",
       GAX_RUN(proxy_skills_domains_needing_evolution(c, OptF64(std::numeric_limits<double>::quiet_NaN()))),
       R"({"threshold":null})", "[]", "ok:[]"},
      {"domains whole threshold", "skills.domains_needing_evolution",
       GAX_RUN(proxy_skills_domains_needing_evolution(c, OptF64(1))), R"({"threshold":1.0})", "[]", "ok:[]"},
      {"skills_gate", "skills.gate", GAX_RUN(proxy_skills_gate(c)), "{}", R"({"promoted":1})", R"(ok:{"promoted":1})"},
      {"skill_adopt_pack", "skill.adopt_pack", GAX_RUN(proxy_skill_adopt_pack(c, R"({"pack":{}})")), R"({"pack":{}})",
       "null", "ok:null"},
      {"skill_gate_deployment", "skill.gate_deployment", GAX_RUN(proxy_skill_gate_deployment(c, "[]")), "[]", "{}",
       "ok:{}"},
      {"skill_ingest_governed", "skill.ingest_governed", GAX_RUN(proxy_skill_ingest_governed(c, "null")), "null", "1",
       "ok:1"},
      {"skill_enforce_deployment", "skill.enforce_deployment",
       GAX_RUN(proxy_skill_enforce_deployment(c, R"({"requested_tier":"read_only"})")),
       R"({"requested_tier":"read_only"})", R"({"allowed":true})", R"(ok:{"allowed":true})"},
  };
}

TEST_F(SkillProxies, SendTheirParamsAndDecodeTheReply) { check_good(good_cases()); }

TEST_F(SkillProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(SkillProxies, RepliesOfTheWrongShape) {
  std::vector<FaultCase> cases = {
      {"skill_export object", "skill.export", GAX_RUN(proxy_skill_export(c, "k")), R"({"md":"sk-live-4f9a8b7c6d5e"})",
       "err:skill.export returned neither a string nor null (a reply of 29 bytes)"},
      {"skill_import no flag", "skill.import", GAX_RUN(proxy_skill_import(c, "x")), R"({"imported":"yes"})",
       "err:skill.import response holds no boolean 'imported' (a reply of 18 bytes)"},
      {"skill_import pending", "skill.import", GAX_RUN(proxy_skill_import(c, "x")),
       R"({"imported":false,"pending_approval":{"token":"sk-live-4f9a8b7c6d5e"}})",
       "err:skill import awaits original receiver approval; use daemon_call for the complete skill.import review "
       "receipt (a reply of 70 bytes)"},
      {"domains object", "skills.domains_needing_evolution",
       GAX_RUN(proxy_skills_domains_needing_evolution(c, std::nullopt)), R"({"domains":[]})",
       "err:skills.domains_needing_evolution returned no string array: invalid type: map, expected a sequence, "
       "a reply of 14 bytes"},
      {"domains element", "skills.domains_needing_evolution",
       GAX_RUN(proxy_skills_domains_needing_evolution(c, std::nullopt)), R"(["a",1])",
       "err:skills.domains_needing_evolution returned no string array: invalid type: integer, expected a string, "
       "a reply of 7 bytes"},
      {"domains secret", "skills.domains_needing_evolution",
       GAX_RUN(proxy_skills_domains_needing_evolution(c, std::nullopt)), R"([false,"sk-live-4f9a8b7c6d5e"])",
       "err:skills.domains_needing_evolution returned no string array: invalid type: boolean, expected a string, "
       "a reply of 30 bytes"},
  };
  for (std::string bad : {R"({"ingested":3.0})", R"({"ingested":-1})", "3", "{}", R"({"ingested":"3"})",
                          R"({"ingested":"sk-live-4f9a8b7c6d5e"})"}) {
    cases.push_back({"ingest_distilled", "skills.ingest_distilled", GAX_RUN(proxy_skills_ingest_distilled(c, "[]")),
                     bad, "err:ingest_distilled returned no u64 'ingested' (" + sized(bad) + ")"});
    cases.push_back({"ingest_provisional", "skills.ingest_provisional",
                     GAX_RUN(proxy_skills_ingest_provisional(c, "[]", std::nullopt)), bad,
                     "err:ingest_provisional returned no u64 'ingested' (" + sized(bad) + ")"});
  }
  check_bad_replies(cases);
}

TEST_F(SkillProxies, MalformedJsonSendsNothing) {
  check_refused({
      {"skills_list", "skills.list", GAX_RUN(proxy_skills_list(c, OptText(""))), "",
       "err:invalid skills.list params JSON: " + reader_error("")},
      {"skill_ingest", "skill.ingest", GAX_RUN(proxy_skill_ingest(c, "{")), "",
       "err:invalid skill.ingest params JSON: " + reader_error("{")},
      {"skills_evolve", "skills.evolve", GAX_RUN(proxy_skills_evolve(c, "[", "d")), "",
       "err:invalid events JSON: " + reader_error("[")},
      {"skills_distill", "skills.distill", GAX_RUN(proxy_skills_distill(c, "x")), "",
       "err:invalid events JSON: " + reader_error("x")},
      {"ingest_distilled", "skills.ingest_distilled", GAX_RUN(proxy_skills_ingest_distilled(c, "]")), "",
       "err:invalid skills JSON: " + reader_error("]")},
      {"ingest_provisional", "skills.ingest_provisional", GAX_RUN(proxy_skills_ingest_provisional(c, "", OptText("t"))),
       "", "err:invalid skills JSON: " + reader_error("")},
      {"adopt_pack", "skill.adopt_pack", GAX_RUN(proxy_skill_adopt_pack(c, "{} 1")), "",
       "err:invalid skill.adopt_pack request: " + reader_error("{} 1")},
      {"gate_deployment", "skill.gate_deployment", GAX_RUN(proxy_skill_gate_deployment(c, "")), "",
       "err:invalid skill.gate_deployment request: " + reader_error("")},
      {"ingest_governed", "skill.ingest_governed", GAX_RUN(proxy_skill_ingest_governed(c, "{")), "",
       "err:invalid skill.ingest_governed request: " + reader_error("{")},
      {"enforce_deployment", "skill.enforce_deployment", GAX_RUN(proxy_skill_enforce_deployment(c, "tru")), "",
       "err:invalid skill.enforce_deployment request: " + reader_error("tru")},
  });
}

}  // namespace
}  // namespace gax_daemon_client::proxy::skills_test
