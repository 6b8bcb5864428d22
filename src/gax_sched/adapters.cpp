#include "gax_sched/adapters.hpp"

#include <boost/json.hpp>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/record.hpp"
#include "gax_sched/executor.hpp"
#include "gax_sched/graph.hpp"
#include "gax_sched/phrase.hpp"

namespace gax_sched::adapters {

struct Cadence {
  std::optional<std::uint64_t> interval_secs;
  std::optional<std::string> cron;
};
// Cadence's record form; the array form of a cadence must give both members.
struct CadenceFields {
  std::optional<std::uint64_t> interval_secs;
  std::optional<std::string> cron;
};

struct ScheduleReq {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  Cadence cadence;
  bool durable = true;
  std::optional<std::string> working_dir;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> timeout_secs;
};

}  // namespace gax_sched::adapters

GAX_JSON_DECLARE(gax_sched::adapters::Cadence)
GAX_JSON_DECLARE(gax_sched::adapters::CadenceFields)
GAX_JSON_DECLARE(gax_sched::adapters::ScheduleReq)

namespace gax_sched::adapters {

namespace {

std::string no_store() { return "no product home: set GAX_HOME or HOME to an absolute path"; }

std::string write_value(const gax_json::Value& v) {
  std::string out;
  gax_json::Writer w(out);
  w.value(v);
  return out;
}

std::string label_of(std::string_view id) { return std::string(kLabelPrefix) + std::string(id); }

std::string id_of(std::string_view id_or_label) {
  if (id_or_label.starts_with(kLabelPrefix)) return std::string(id_or_label.substr(kLabelPrefix.size()));
  return std::string(id_or_label);
}

std::expected<std::pair<Task, OsScheduleSpec>, std::string> os_spec(const std::string& task_json,
                                                                    const std::string& program,
                                                                    const std::string& args_json,
                                                                    std::optional<std::string> owner_home) {
  auto task = task_from_json(task_json);
  if (!task) return std::unexpected(gax_json::invalid_json("task", task.error()));
  auto args = gax_json::from_str<std::vector<std::string>>(args_json);
  if (!args) return std::unexpected("invalid args JSON (expected a string array): " + args.error().message());
  auto spec = OsScheduleSpec::from_task(*task, program, std::move(*args), std::move(owner_home));
  if (!spec) return std::unexpected(spec.error().display());
  return std::pair{std::move(*task), std::move(*spec)};
}

}  // namespace

Places::Places(std::shared_ptr<gax_base::Clock> clock, Crontab crontab)
    : crontab(std::move(crontab)), clock(std::move(clock)) {}

Places Places::defaults(const gax_home::Env& env, std::shared_ptr<gax_base::Clock> clock) {
  Places p(std::move(clock), Crontab(env));
  if (auto path = TaskStore::default_path(env)) p.store.emplace(*path);
  p.owner_home = current_owner_home(env);
  return p;
}

Places Places::defaults(const gax_home::Env& env, std::shared_ptr<gax_base::Clock> clock,
                        gax_async::CancellationToken stop) {
  Places p = defaults(env, std::move(clock));
  p.crontab.set_stop(std::move(stop));
  return p;
}

Text create_task(const Places& at, const std::string& name, const std::string& prompt,
                 const std::optional<std::string>& trigger, const std::optional<std::string>& schedule,
                 const std::optional<std::string>& system_prompt) {
  Task task = Task::make(name, prompt, at.clock->utc_now());
  // A fresh id that no stored task uses yet (the store may not exist or be readable: then any id).
  if (at.store) {
    for (int i = 0; i < 16; ++i) {
      auto existing = at.store->load(task.id);
      if (existing && !*existing) break;
      if (!existing && existing.error().kind != gax_base::OsErrorKind::invalid_input) break;
      task.id = new_task_id();
    }
  }
  if (trigger) {
    TaskTrigger t = TaskTrigger::manual;
    if (*trigger == "once") t = TaskTrigger::once;
    if (*trigger == "cron") t = TaskTrigger::cron;
    if (*trigger == "interval") t = TaskTrigger::interval;
    if (*trigger == "file_watch") t = TaskTrigger::file_watch;
    task.with_trigger(t, schedule.value_or(""));
    // An interval the loop could never follow is refused now, not when the task first runs.
    if (t == TaskTrigger::interval)
      if (auto every = checked_interval(task.schedule); !every) return std::unexpected(every.error());
  }
  if (system_prompt) task.with_system_prompt(*system_prompt);
  return to_json(task);
}

Text schedule_task(const Places& at, const std::string& spec_json) {
  auto req = gax_json::from_str<ScheduleReq>(spec_json);
  if (!req) return std::unexpected(gax_json::invalid_json("schedule", req.error()));
  TaskTrigger trigger;
  std::string schedule;
  const auto& c = req->cadence;
  if (c.interval_secs && c.cron)
    return std::unexpected(std::string("cadence must specify only one of interval_secs or cron"));
  if (c.interval_secs) {
    trigger = TaskTrigger::interval;
    schedule = std::to_string(*c.interval_secs);
  } else if (c.cron) {
    if (!req->durable) {
      return std::unexpected(std::string(
          "a cron cadence is scheduled via the OS backend (durable); set durable:true, or use interval_secs for a "
          "daemon-native timer"));
    }
    trigger = TaskTrigger::cron;
    schedule = *c.cron;
  } else {
    return std::unexpected(std::string("cadence must specify interval_secs or cron"));
  }
  Task task =
      Task::make_command(req->name, CommandSpec{req->program, req->args, req->working_dir, req->env, req->timeout_secs},
                         at.clock->utc_now());
  task.with_trigger(trigger, schedule);
  task.status = TaskStatus::scheduled;
  // A timer that could never fire is refused here, not stored to fail later.
  if (trigger == TaskTrigger::interval)
    if (auto every = loop_interval(task); !every) return std::unexpected("invalid cadence: " + every.error());
  if (!at.store) return std::unexpected("could not persist scheduled task: " + no_store());
  if (auto saved = at.store->save_new(task); !saved) {
    return std::unexpected("could not persist scheduled task: " + saved.error().message());
  }
  std::string backend = "daemon";
  if (req->durable) {
    auto spec = OsScheduleSpec::from_task(task, req->program, req->args, at.owner_home);
    auto installed = spec ? at.crontab.install(*spec) : OsResult<InstalledSchedule>(std::unexpected(spec.error()));
    if (!installed) {
      at.store->remove(task.id);
      return std::unexpected(installed.error().display());
    }
    backend = installed->backend;
  }
  boost::json::object out;
  out["backend"] = backend;
  out["durable"] = req->durable;
  out["id"] = task.id;
  out["task"] = to_value(task);
  return write_value(out);
}

Text unschedule_task(const Places& at, const std::string& id_or_label) {
  const std::string id = id_of(id_or_label);
  auto removed = at.crontab.uninstall(label_of(id));
  if (!removed) return std::unexpected(removed.error().display());
  const bool deleted = at.store && at.store->remove(id);
  boost::json::object out;
  out["deleted"] = deleted;
  out["id"] = id;
  out["os_removed"] = *removed;
  return write_value(out);
}

Text list_scheduled_tasks(const Places& at) {
  // A store that cannot be read is an error, never an empty listing: the caller would take it
  // for "nothing is scheduled".
  if (!at.store) return std::unexpected("could not read task store: " + no_store());
  auto listing = at.store->try_list();
  if (!listing) {
    return std::unexpected("could not read task store at " + at.store->dir().string() + ": " +
                           listing.error().message());
  }
  std::set<std::string> installed;
  if (auto l = at.crontab.list_installed()) installed.insert(l->begin(), l->end());
  boost::json::array out;
  for (const auto& t : listing->tasks) {
    if (!t.command) continue;
    const bool durable = installed.contains(label_of(t.id));
    boost::json::object e;
    boost::json::array args;
    for (const auto& a : t.command->args) args.emplace_back(a);
    e["args"] = std::move(args);
    e["backend"] = durable ? "os" : "daemon";
    e["durable"] = durable;
    e["enabled"] = t.enabled;
    e["id"] = t.id;
    e["name"] = t.name;
    e["program"] = t.command->program;
    e["schedule"] = t.schedule;
    e["trigger"] = std::string(trigger_name(t.trigger));
    out.push_back(std::move(e));
  }
  return write_value(out);
}

Text analyze_schedule(const std::string& graph_json) {
  auto graph = gax_json::from_str<ScheduleGraph>(graph_json);
  if (!graph) return std::unexpected(gax_json::invalid_json("graph", graph.error()));
  return gax_json::to_string(gax_sched::analyze_schedule(*graph));
}

Text suggest_schedule(const std::string& phrase, const std::optional<std::string>& timezone) {
  return gax_json::to_string(gax_sched::suggest_schedule(phrase, timezone));
}

Text render_os_schedule(const gax_home::Env& env, const std::string& task_json, const std::string& program,
                        const std::string& args_json) {
  auto parts = os_spec(task_json, program, args_json, current_owner_home(env));
  if (!parts) return std::unexpected(parts.error());
  const OsScheduleSpec& spec = parts->second;
  boost::json::object out;
  auto put = [&](const char* text_key, const char* error_key, const OsResult<std::string>& r) {
    if (r) {
      out[text_key] = *r;
      out[error_key] = nullptr;
    } else {
      out[text_key] = nullptr;
      out[error_key] = r.error().display();
    }
  };
  put("launchd_plist", "launchd_error", spec.render_launchd_plist());
  put("crontab_line", "crontab_error", spec.render_crontab_line());
  put("schtasks_xml", "schtasks_error", spec.render_schtasks_xml());
  out["label"] = spec.label;
  return write_value(out);
}

Text install_os_schedule(const Places& at, const std::string& task_json, const std::string& program,
                         const std::string& args_json) {
  auto parts = os_spec(task_json, program, args_json, at.owner_home);
  if (!parts) return std::unexpected(parts.error());
  if (!at.store) return std::unexpected("could not persist task for reconcile tracking: " + no_store());
  if (auto saved = at.store->save(parts->first); !saved) {
    return std::unexpected("could not persist task for reconcile tracking: " + saved.error().message());
  }
  auto installed = at.crontab.install(parts->second);
  if (!installed) return std::unexpected(installed.error().display());
  return gax_json::to_string(*installed);
}

Text uninstall_os_schedule(const Places& at, const std::string& label_or_id) {
  const std::string label = label_or_id.starts_with(kLabelPrefix) ? label_or_id : label_of(label_or_id);
  auto removed = at.crontab.uninstall(label);
  if (!removed) return std::unexpected(removed.error().display());
  boost::json::object out;
  out["label"] = label;
  out["removed"] = *removed;
  return write_value(out);
}

Text list_os_schedules(const Places& at) {
  auto labels = at.crontab.list_installed();
  if (!labels) {
    // A crontab that cannot be listed (the program missing, failing or too slow) holds no entry
    // this call can name: it lists as empty. Edits, in contrast, refuse to start from it.
    gax_base::logger(gax_base::log_target::sched_os)
        ->warn("crontab cannot be listed; no OS schedules listed: {}", gax_base::excerpt(labels.error().display()));
    return std::string("[]");
  }
  return gax_json::to_string(*labels);
}

Text reconcile_os_schedules(const Places& at) {
  if (!at.store) return std::unexpected("could not read task store (refusing to reap schedules): " + no_store());
  auto listing = at.store->try_list();
  if (!listing) {
    return std::unexpected("could not read task store at " + at.store->dir().string() +
                           " (refusing to reap schedules): " + listing.error().message());
  }
  if (!listing->problems.empty()) {
    // A task file that cannot be read may belong to an installed entry: reaping now could remove
    // an entry whose task still exists.
    return std::unexpected("could not read task store at " + at.store->dir().string() +
                           " (refusing to reap schedules): " + listing->problems.front());
  }
  auto report = at.crontab.reconcile_with_tasks(listing->tasks);
  if (!report) return std::unexpected(report.error().display());
  return gax_json::to_string(*report);
}

}  // namespace gax_sched::adapters

using gax_json::field;
using gax_sched::adapters::Cadence;
using gax_sched::adapters::CadenceFields;
using gax_sched::adapters::ScheduleReq;

GAX_JSON_RECORD(gax_sched::adapters::CadenceFields, "Cadence", field("interval_secs", &CadenceFields::interval_secs),
                field("cron", &CadenceFields::cron))

std::expected<Cadence, gax_json::Error> gax_json::Codec<Cadence>::read(const gax_json::Node& n) {
  // Both members are positional: null stands for an absent one, a missing element is an error.
  if (n.is_array() && !n.incomplete() && n.size() < 2)
    return std::unexpected(gax_json::invalid_length(n, n.size(), "struct Cadence with 2 elements"));
  auto r = gax_json::Codec<gax_sched::adapters::CadenceFields>::read(n);
  if (!r) return std::unexpected(std::move(r.error()));
  return Cadence{r->interval_secs, std::move(r->cron)};
}
void gax_json::Codec<Cadence>::write(gax_json::Writer& w, const Cadence& v) {
  gax_json::Codec<gax_sched::adapters::CadenceFields>::write(
      w, gax_sched::adapters::CadenceFields{v.interval_secs, v.cron});
}
void gax_json::Codec<Cadence>::write_members(gax_json::Writer& w, const Cadence& v) {
  gax_json::Codec<gax_sched::adapters::CadenceFields>::write_members(
      w, gax_sched::adapters::CadenceFields{v.interval_secs, v.cron});
}
std::string_view gax_json::Codec<Cadence>::expecting() { return "struct Cadence"; }
GAX_JSON_RECORD(gax_sched::adapters::ScheduleReq, "ScheduleReq", field("name", &ScheduleReq::name),
                field("program", &ScheduleReq::program), field("args", &ScheduleReq::args).defaulted(),
                field("cadence", &ScheduleReq::cadence),
                field("durable", &ScheduleReq::durable).default_with(+[] { return true; }),
                field("working_dir", &ScheduleReq::working_dir), field("env", &ScheduleReq::env).defaulted(),
                field("timeout_secs", &ScheduleReq::timeout_secs))
