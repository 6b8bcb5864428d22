// Runs built-in tools against the real local substrate for tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "gax_async/coro.hpp"
#include "gax_engine/substrate/internal/substrate.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_engine/tools/internal/agent_basics.hpp"
#include "gax_engine/tools/internal/read_ledger.hpp"
#include "gax_engine/tools/internal/test_support.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::testing {

// A harness is usable as soon as it is default-constructed. Members initialise in declaration
// order, so sessions has to stay above ledger, whose initialiser calls it. Every run hands over
// the same ledger, so what one call records there is still present for the next.
struct ToolHarness {
  std::shared_ptr<substrate::Substrate> sub = std::make_shared<substrate::LocalSubstrate>(test_processes());
  tools::SessionReadLedgers sessions;
  std::shared_ptr<tools::ReadLedger> ledger = sessions.ledger_for("s1");

  // Blocks the calling thread until the coroutine has finished. The result is nested: the outer
  // level is empty when no built-in tool has that name, the inner one holds either the value or
  // the failure text.
  tools::ToolOutcome run(const std::string& tool, const boost::json::value& params) {
    return gax_async::block_on(tools::execute_inner(sub, tool, params, ledger));
  }
  // The success value; records a failure when the tool failed.
  boost::json::value ok(const std::string& tool, const boost::json::value& params) {
    auto r = run(tool, params);
    if (!r) {
      ADD_FAILURE() << tool << " is not a built-in tool";
      return nullptr;
    }
    if (!*r) {
      ADD_FAILURE() << tool << " failed: " << r->error();
      return nullptr;
    }
    return **r;
  }
  // The failure text; records a failure when the tool succeeded.
  std::string err(const std::string& tool, const boost::json::value& params) {
    auto r = run(tool, params);
    // An unknown tool counts as a test failure here too, so r->error() below is reached only with
    // a real failure text.
    if (!r || *r) {
      ADD_FAILURE() << tool << " did not fail" << (r && *r ? ": " + gax_json::write(**r) : std::string());
      return {};
    }
    return r->error();
  }
};

inline boost::json::value J(std::string_view text) { return gax_json::parse_in_order(text); }

}  // namespace gax_engine::testing
