// The scheduler's readers of outside text: cron expressions (with their fire times), cron fields,
// cadence phrases, interval texts, task documents, schedule graphs and crontab texts. Nothing may
// crash; a task that reads must write back to text that reads to the same task; a fire time must
// lie after the instant asked and be found again from just before it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_sched/cron.hpp"
#include "gax_sched/graph.hpp"
#include "gax_sched/os_schedule.hpp"
#include "gax_sched/phrase.hpp"
#include "gax_sched/task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 6;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      (void)gax_sched::validate_cron(text);
      auto s = gax_sched::CronSchedule::parse(text);
      if (!s) break;
      std::int64_t t = 1735689600;  // 2025-01-01
      for (int i = 0; i < 5; ++i) {
        auto next = s->next_after_seconds(t);
        if (!next) break;
        if (*next <= t || *next % 60 != 0) std::abort();
        if (s->next_after_seconds(*next - 1) != next) std::abort();
        t = *next;
      }
      // Read in a zone whose offset changes twice a year: a fire time still lies after the
      // instant asked.
      const gax_sched::UtcOffsetAt zone = [](std::int64_t u) {
        return ((u / 86400) % 365) < 180 ? std::int64_t{3600} : std::int64_t{7200};
      };
      auto after = gax_base::Timestamp(gax_base::TimestampDuration(static_cast<__int128>(1735689600) * 1000000000));
      if (auto local = s->next_after(after, zone); local && *local <= after) std::abort();
      break;
    }
    case 1: {
      (void)gax_sched::expand_cron_field(text, 0, 59);
      (void)gax_sched::expand_cron_field(text, 1, 31);
      // The strict reader reads what the lenient one reads, the same way, and nothing else.
      const double lenient = gax_sched::parse_interval(text);
      if (auto strict = gax_sched::read_interval(text); strict && *strict != lenient && !(*strict != *strict))
        std::abort();
      (void)gax_sched::checked_interval(text);
      break;
    }
    case 2: {
      auto s = gax_sched::suggest_schedule(text, std::string(text.substr(0, text.size() / 2)));
      if (s.cadence.has_value() == s.reason.has_value()) std::abort();
      break;
    }
    case 3: {
      auto t = gax_sched::task_from_json(text);
      if (!t) break;
      auto back = gax_sched::task_from_json(gax_sched::to_json_pretty(*t));
      if (!back) std::abort();
      if (gax_sched::to_json(*back) != gax_sched::to_json(*t)) std::abort();
      auto spec = gax_sched::OsScheduleSpec::from_task(*t, "/bin/true", {});
      if (spec) {
        (void)spec->render_crontab_line();
        (void)spec->render_launchd_plist();
        (void)spec->render_schtasks_xml();
      }
      break;
    }
    case 4: {
      auto g = gax_json::from_str<gax_sched::ScheduleGraph>(text);
      if (g) (void)gax_sched::analyze_schedule(*g);
      break;
    }
    case 5: {
      const std::string edited =
          gax_sched::apply_crontab_edit(text, "dev.gax.task.x", std::string("0 * * * * a # dev.gax.task.x"));
      auto labels = gax_sched::labels_in(edited);
      bool found = false;
      for (const auto& l : labels) found = found || l == "dev.gax.task.x";
      if (!found) std::abort();
      const std::string removed = gax_sched::apply_crontab_edit(edited, "dev.gax.task.x", std::nullopt);
      if (removed.starts_with("0 * * * * a # dev.gax.task.x\n") ||
          removed.find("\n0 * * * * a # dev.gax.task.x\n") != std::string::npos)
        std::abort();
      break;
    }
  }
  return 0;
}
