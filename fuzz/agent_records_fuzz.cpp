// Reads arbitrary bytes as the supervisor's stored documents (agents.json, one agent spec, a
// heartbeat registry entry, an agent's pid file), as a /proc stat line and as version requirements. What reads must
// write back and read again to the same thing; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_supervisor/install.hpp"
#include "gax_supervisor/records.hpp"
#include "gax_supervisor/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = gax_supervisor::agents_document_from_json(text)) {
    auto again = gax_supervisor::agents_document_from_json(gax_supervisor::to_pretty_json(*doc));
    if (!again || again->agents != doc->agents) std::abort();
  }
  if (auto spec = gax_supervisor::agent_spec_from_json(text)) {
    (void)gax_supervisor::to_json(gax_supervisor::never_started(*spec));
  }
  if (auto e = gax_supervisor::agent_entry_from_json(text)) {
    auto again = gax_supervisor::agent_entry_from_json(gax_supervisor::to_json(*e));
    if (!again || again->name != e->name || again->last_heartbeat_at != e->last_heartbeat_at) std::abort();
  }
  if (auto rec = gax_supervisor::parse_supervisor_pid_record(text)) {
    if (rec->pid <= 1) std::abort();
    auto again = gax_supervisor::parse_supervisor_pid_record(
        gax_supervisor::supervisor_pid_record_text(rec->pid, rec->start_ticks, rec->started_at.value_or(0)));
    if (!again || again->pid != rec->pid || again->start_ticks != rec->start_ticks) std::abort();
  }
  (void)gax_supervisor::parse_proc_stat(text);
  if (auto req = gax_supervisor::parse_requirement(text)) {
    if (auto v = gax_supervisor::parse_version("0.57.0-nightly.20261009")) (void)req->matches(*v);
  }
  if (auto v = gax_supervisor::parse_version(text)) {
    auto again = gax_supervisor::parse_version(v->text());
    if (!again || gax_supervisor::compare(*again, *v) != 0) std::abort();
  }
  return 0;
}
