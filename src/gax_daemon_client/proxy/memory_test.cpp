// The memory proxies against the scripted daemon.
#include "gax_daemon_client/proxy/memory.hpp"

#include <cmath>
#include <limits>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::memory_test {
namespace {

using namespace testing;
using OptText = std::optional<std::string>;
using OptTexts = std::optional<Texts>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Texts kTags = {"b", "a"};

class MemoryProxies : public ProxyTest {};

std::vector<Case> good_cases() {
  std::vector<Case> cases = {
      {"add_fact minimal", "memory.add_fact",
       GAX_RUN(
           proxy_memory_add_fact(c, "s", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
       R"({"body":"b","subject":"s"})", "4294967297", "ok:4294967297"},
      {"add_fact all", "memory.add_fact",
       GAX_RUN(proxy_memory_add_fact(c, "s", "b", OptText("k"), std::optional<double>(kNaN), OptText("f"),
                                     OptTexts(Texts()), OptText("src"))),
       R"({"body":"b","confidence":null,"fact_id":"f","kind":"k","source":"src","subject":"s","tags":[]})",
       "18446744073709551615", "ok:18446744073709551615"},
      {"add_fact tags", "memory.add_fact",
       GAX_RUN(proxy_memory_add_fact(c, "", "", std::nullopt, std::optional<double>(0.5), std::nullopt, OptTexts(kTags),
                                     std::nullopt)),
       R"({"body":"","confidence":0.5,"subject":"","tags":["b","a"]})", "0", "ok:0"},
      {"fact_count", "memory.fact_count", GAX_RUN(proxy_memory_fact_count(c)), "null", "7", "ok:7"},
      {"fact_count wide", "memory.fact_count", GAX_RUN(proxy_memory_fact_count(c)), "null", "4294967296",
       "ok:4294967296"},
      {"query", "memory.query", GAX_RUN(proxy_memory_query(c, "q", std::nullopt)), R"({"query":"q"})",
       R"({"facts":[]})", R"(ok:{"facts":[]})"},
      {"query k", "memory.query", GAX_RUN(proxy_memory_query(c, "q", std::optional<std::uint32_t>(0))),
       R"({"k":0,"query":"q"})", "null", "ok:null"},
      {"load", "memory.load", GAX_RUN(proxy_memory_load(c, "/p")), R"({"path":"/p"})", "3", "ok:3"},
      {"persist", "memory.persist", GAX_RUN(proxy_memory_persist(c, "/q")), R"({"path":"/q"})", "12", "ok:12"},
      {"build_context", "memory.build_context", GAX_RUN(proxy_memory_build_context(c, "q")), R"({"query":"q"})",
       R"("the context")", "ok:the context"},
      {"build_context object", "memory.build_context", GAX_RUN(proxy_memory_build_context(c, "q")), R"({"query":"q"})",
       R"({"text":"x"})", "ok:"},
      {"build_context_fast", "memory.build_context_fast",
       GAX_RUN(proxy_memory_build_context_fast(c, "q", std::nullopt)), R"({"query":"q"})", "null", "ok:"},
      {"build_context_fast window", "memory.build_context_fast",
       GAX_RUN(proxy_memory_build_context_fast(c, "q", std::optional<std::uint32_t>(4294967295u))),
       R"({"model_context_window":4294967295,"query":"q"})", R"("c")", "ok:c"},
      {"consolidate", "memory.consolidate", GAX_RUN(proxy_memory_consolidate(c)), "null", R"({"merged":2})",
       R"(ok:{"merged":2})"},
      {"utility_get", "memory.utility_get", GAX_RUN(proxy_memory_utility_get(c)), "null", "null", "ok:null"},
      {"utility_set", "memory.utility_set", GAX_RUN(proxy_memory_utility_set(c, 0.25, std::nullopt)),
       R"({"utility_weight":0.25})", "{}", "ok:{}"},
      {"utility_set non-finite", "memory.utility_set",
       GAX_RUN(proxy_memory_utility_set(c, kNaN, std::optional<double>(kInf))),
       R"({"utility_exploration":null,"utility_weight":null})", "true", "ok:true"},
      {"admission_table", "memory.admission_table", GAX_RUN(proxy_memory_admission_table(c, " {} ")), "{}",
       R"({"rows":[]})", R"(ok:{"rows":[]})"},
      {"set_admission_table", "memory.set_admission_table",
       GAX_RUN(proxy_memory_set_admission_table(c, R"({"b":1,"a":2})")), R"({"a":2,"b":1})", "null", "ok:null"},
  };
#define JSON_CASE(name, method) \
  cases.push_back(              \
      {#name, method, GAX_RUN(proxy_##name(c, R"([1,"x"])")), R"([1,"x"])", R"({"ok":1})", R"(ok:{"ok":1})"});
  GAX_MEMORY_JSON_PROXIES(JSON_CASE)
#undef JSON_CASE
  return cases;
}

TEST_F(MemoryProxies, SendTheirParamsAndDecodeTheReply) { check_good(good_cases()); }

TEST_F(MemoryProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(MemoryProxies, CountsAndIdsAreWholeNonNegativeIntegers) {
  std::vector<FaultCase> cases;
  for (std::string bad :
       {"7.0", "-1", R"("7")", "null", "1e3", "{}", "18446744073709551616", R"({"token":"sk-live-4f9a8b7c6d5e"})"})
    cases.push_back({"fact_count", "memory.fact_count", GAX_RUN(proxy_memory_fact_count(c)), bad,
                     "err:memory.fact_count returned non-u64 (" + sized(bad) + ")"});
  for (std::string bad : {"3.5", "-4", "[1]"})
    cases.push_back({"add_fact", "memory.add_fact",
                     GAX_RUN(proxy_memory_add_fact(c, "s", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt)),
                     bad, "err:memory.add_fact returned non-u64 (" + sized(bad) + ")"});
  cases.push_back({"load", "memory.load", GAX_RUN(proxy_memory_load(c, "/p")), R"("sk-live-4f9a8b7c6d5e")",
                   "err:memory.load returned non-u64 (a reply of 22 bytes)"});
  cases.push_back({"persist", "memory.persist", GAX_RUN(proxy_memory_persist(c, "/p")), R"({"n":1})",
                   "err:memory.persist returned non-u64 (a reply of 7 bytes)"});
  check_bad_replies(cases);
}

TEST_F(MemoryProxies, MalformedRequestsSendNothing) {
  std::vector<FaultCase> cases = {
      {"admission_table", "memory.admission_table", GAX_RUN(proxy_memory_admission_table(c, "")), "",
       "err:invalid memory.admission_table request: " + reader_error("")},
      {"set_admission_table", "memory.set_admission_table", GAX_RUN(proxy_memory_set_admission_table(c, "{")), "",
       "err:invalid memory.set_admission_table request: " + reader_error("{")},
  };
#define JSON_CASE(name, method)                                          \
  cases.push_back({#name, method, GAX_RUN(proxy_##name(c, "{} {}")), "", \
                   std::string("err:invalid ") + method + " params JSON: " + reader_error("{} {}")});
  GAX_MEMORY_JSON_PROXIES(JSON_CASE)
#undef JSON_CASE
  check_refused(cases);
}

}  // namespace
}  // namespace gax_daemon_client::proxy::memory_test
