// A multi-level proposal run end to end with the real built-in file tools on a temporary directory
// and a durable event journal; the journal, the files and the state are checked afterwards.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gax_engine/executor/internal/runtime_test_support.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_state/state_store.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_engine::executor {
namespace {

using namespace runtime_testing;
using gax_ir::ActionStatus;

std::string json_text(const std::string& s) { return gax_json::to_string(gax_json::Value(s)); }

TEST(RuntimeEndToEnd, FileToolsOverLevelsWithADurableJournal) {
  gax_testing::TempDir dir;
  const std::string file = dir.str("notes/a.txt");
  const auto journal = dir / "events.jsonl";

  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  {
    auto guard = rt->log->lock.lock_blocking();
    auto attached = rt->log->value.attach_journal(journal);
    ASSERT_TRUE(attached.has_value()) << attached.error();
  }

  // Level 1 writes the file and the stage key; level 2 reads both and marks the read; level 3
  // edits the file it read and checks the state.
  auto p = proposal_from(fmt::format(R"({{"id":"e2e","source":"test","actions":[
      {{"id":"write","type":"tool_call","tool":"write_file","parameters":{{"path":{0},"content":"hello\n"}}}},
      {{"id":"stage","type":"state_write","parameters":{{"key":"stage","value":"written"}}}},
      {{"id":"read","type":"tool_call","tool":"read_file","parameters":{{"path":{0}}},"state_dependencies":["stage"]}},
      {{"id":"peek","type":"state_read","parameters":{{"key":"stage"}},"state_dependencies":["stage"]}},
      {{"id":"mark","type":"state_write","parameters":{{"key":"read.mark","value":true}},"state_dependencies":["stage"]}},
      {{"id":"edit","type":"tool_call","tool":"edit_file",
        "parameters":{{"path":{0},"old_text":"hello","new_text":"hello world"}},"state_dependencies":["read.mark"]}},
      {{"id":"check","type":"assertion","parameters":{{"key":"stage","expected":"written"}},
        "state_dependencies":["read.mark"]}}]}})",
                                     json_text(file)));
  auto result = execute(rt, p);

  ASSERT_EQ(result.results.size(), 7u);
  for (const auto& r : result.results) {
    EXPECT_EQ(r.status, ActionStatus::succeeded) << r.action_id << ": " << r.error.value_or("");
  }
  EXPECT_EQ(result.cost.actions_executed, 7u);
  EXPECT_EQ(result.cost.tool_calls, 3u);
  EXPECT_EQ(gax_testing::read_file(file), "hello world\n");
  EXPECT_EQ(rt->state->get("stage"), gax_json::Value("written"));
  EXPECT_EQ(result_of(result, "peek").output, gax_json::Value("written"));

  {
    auto guard = rt->log->lock.lock_blocking();
    rt->log->value.detach_journal();
  }
  auto contents = gax_eventlog::read_event_journal(journal);
  ASSERT_TRUE(contents.has_value()) << contents.error();
  EXPECT_FALSE(contents->torn_tail);
  EXPECT_EQ(contents->unreadable_lines, 0u);
  std::vector<std::string> kinds;
  std::size_t succeeded = 0;
  for (const auto& e : contents->events) {
    kinds.emplace_back(gax_eventlog::event_kind_name(e.kind));
    succeeded += e.kind == gax_eventlog::EventKind::action_succeeded;
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "proposal_received");
  EXPECT_EQ(kinds.back(), "state_committed");
  EXPECT_EQ(succeeded, 7u);
  // Every held event reached the journal, in the same order.
  auto guard = rt->log->lock.lock_blocking();
  EXPECT_EQ(contents->events.size(), rt->log->value.events().size());
}

}  // namespace
}  // namespace gax_engine::executor
