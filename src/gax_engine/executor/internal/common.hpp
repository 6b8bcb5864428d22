// Helpers shared by the executor's own sources.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_json/value.hpp"

// Takes an asynchronous lock without a coroutine frame when it is free (the common case on the
// hot path of a run), and waits in arrival order otherwise.
#define GAX_MUTEX_LOCK(var, mutex) \
  auto var = (mutex).try_guard();  \
  if (!var) var = co_await (mutex).lock()
#define GAX_READ_LOCK(var, rwlock) \
  auto var = (rwlock).try_read();  \
  if (!var) var = co_await (rwlock).read()
#define GAX_WRITE_LOCK(var, rwlock) \
  auto var = (rwlock).try_write();  \
  if (!var) var = co_await (rwlock).write()

namespace gax_engine::executor::detail {

// The parameters of a tool call as one JSON object (members in key order).
gax_json::Value params_object(const gax_ir::Action& action);

}  // namespace gax_engine::executor::detail

namespace gax_engine::executor {
// A JSON string holding a copy of `s`.
inline gax_json::Value text_value(std::string_view s) {
  return gax_json::Value(boost::json::string_view(s.data(), s.size()));
}
// How many pipelines of one concurrent level are under way at once. Every frame, lock wait and
// span of an open pipeline lives until it ends; a level of tens of thousands of actions started
// all at once held all of them together (about 14 KB per action) and spent its time faulting in
// fresh pages. A level no wider than this starts all of its actions before any of them ends.
inline constexpr std::size_t kConcurrentLevelLanes = 1024;
// The wait before attempt k+1 (k >= 1): base x 2^(k-1) ms, saturating, capped at kMaxRetryWaitMs.
std::uint64_t retry_wait_ms(std::uint64_t base_ms, std::uint32_t k);
// The current values of the keys an action can touch.
std::map<std::string, gax_json::Value> snapshot_relevant_keys(const gax_state::StateStore& store,
                                                              const gax_ir::Action& action);
// The proposal's actions by id (the first action of an id, as a lookup finds it); the views
// point into `p`.
std::unordered_map<std::string_view, const gax_ir::Action*> actions_by_id(const gax_ir::ActionProposal& p);
}  // namespace gax_engine::executor
