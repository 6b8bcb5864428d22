// Module functions of the task scheduler: task documents, one occurrence or a loop of occurrences
// run with a Python agent function, command tasks on a cadence, the user's crontab entries with
// their launchd and Task Scheduler renderings, schedule analysis and cadence phrases. Functions
// that wait (an agent, the crontab program, task files) release the GIL meanwhile.

#include <atomic>
#include <boost/json.hpp>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_runtime/agent_runner.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_sched/adapters.hpp"
#include "gax_sched/executor.hpp"

namespace gax_runtime {

namespace b = binding;
namespace sa = gax_sched::adapters;
using gax_sched::Task;
using gax_sched::TaskExecution;

namespace {

PyObject* text_or_runtime_error(sa::Text r) {
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

// Runs an adapter that reads or writes the crontab or the task store on the blocking pool, with
// the GIL released. Ctrl-C raises KeyboardInterrupt at once and cancels the adapter's token: its
// lock waits end and a running `crontab` is killed and reaped. `f` owns what it uses: after an
// interrupt it may still be winding down when this call has returned (the task awaiting it, left
// to a pool thread, waits for it).
template <class F>
auto interruptible(F f) {
  gax_async::CancellationToken stop;
  // The wait is never cancelled (Ctrl-C cancels `stop` instead), so the job's own token stays unset.
  auto job = [f = std::move(f), stop](std::stop_token) mutable { return f(stop); };
  return b::block(gax_async::spawn_blocking(std::move(job)), stop);
}

template <class F>
PyObject* waiting(F f) {
  auto with_places = [f = std::move(f)](const gax_async::CancellationToken& stop) mutable -> sa::Text {
    return f(sa::Places::defaults(*services().env, services().clock, stop));
  };
  return text_or_runtime_error(interruptible(std::move(with_places)));
}

// The task text first, before the agent runner is looked up.
Task parse_task(const std::string& json) {
  auto t = gax_sched::task_from_json(json);
  if (!t) throw b::value_error(gax_json::invalid_json("task", t.error()));
  return std::move(*t);
}

// The store the task came from: the default store when it holds this very task (same id, same
// creation time), so its history is kept there after the run. A stored copy that cannot be read
// is an error ("<store>: <why>"), not a task that was never stored: its history would be lost
// without a word.
std::expected<std::optional<gax_sched::TaskStore>, std::string> home_store_of(const Task& task) {
  auto store = gax_sched::TaskStore::default_path(*services().env);
  if (!store || !gax_sched::is_storable_id(task.id)) return std::nullopt;
  gax_sched::TaskStore s(*store);
  auto stored = s.load(task.id);
  if (!stored) return std::unexpected(s.dir().string() + ": " + stored.error().message());
  if (!*stored || (*stored)->created_at != task.created_at) return std::nullopt;
  return s;
}

// The text of a run whose history could not be stored ("<store>: <why>" in `where`).
std::string history_not_stored(const Task& ran, const TaskExecution& last, const std::string& where) {
  return "task " + ran.id + " ran (execution " + last.execution_id + ", " +
         std::string(gax_sched::status_name(last.status)) + "), but its history could not be stored in " + where;
}

// Records the executions a call ran on the stored task: merged into the stored history under the
// store's lock, so that concurrent runners keep every execution and an older copy never replaces
// a longer history. A task that left the store meanwhile (deleted, or its id reused by another
// task) is not written back. The failure text, if the store could not be written.
std::optional<std::string> store_back(const gax_sched::TaskStore& store, const Task& ran,
                                      const std::vector<TaskExecution>& fresh,
                                      const gax_async::CancellationToken& stop) {
  if (fresh.empty()) return std::nullopt;
  auto change = [&](std::optional<Task>& stored) {
    if (!stored || stored->created_at != ran.created_at) return false;
    return gax_sched::merge_history(*stored, fresh) > 0;
  };
  gax_base::LockWait wait;
  wait.stop = [stop] { return stop.cancelled(); };
  auto ok = store.update(ran.id, change, wait);
  if (ok) return std::nullopt;
  return history_not_stored(ran, fresh.back(), store.dir().string() + ": " + ok.error().message());
}

// The execution an occurrence added to the task, when it ran (run_count grew) rather than
// returning an execution already serviced.
std::vector<TaskExecution> added_since(const Task& task, std::uint32_t run_count_before) {
  if (task.run_count == run_count_before || task.executions.empty()) return {};
  return {task.executions.back()};
}

gax_async::Task<TaskExecution> one_occurrence(std::shared_ptr<gax_sched::Executor> exec, std::shared_ptr<Task> task) {
  auto e = co_await exec->run_occurrence(*task, std::nullopt);
  co_return e;
}

gax_async::Task<std::expected<std::vector<TaskExecution>, std::string>> occurrence_loop(
    std::shared_ptr<gax_sched::Executor> exec, std::shared_ptr<Task> task, gax_async::CancellationToken cancel,
    std::optional<std::uint32_t> max_iterations, gax_sched::Executor::OnOccurrence hook) {
  auto r = co_await exec->run_loop(*task, cancel, max_iterations, std::move(hook));
  co_return r;
}

}  // namespace

PyObject* py_suggest_schedule(b::Call& c) {
  return text_or_runtime_error(sa::suggest_schedule(c.text(0), c.opt_text(1)));
}

PyObject* py_create_task(b::Call& c) {
  auto name = c.text(0), prompt = c.text(1);
  auto trigger = c.opt_text(2), schedule = c.opt_text(3), system_prompt = c.opt_text(4);
  return waiting(
      [=](const sa::Places& at) { return sa::create_task(at, name, prompt, trigger, schedule, system_prompt); });
}

PyObject* py_render_os_schedule(b::Call& c) {
  return text_or_runtime_error(sa::render_os_schedule(*services().env, c.text(0), c.text(1), c.text(2)));
}

PyObject* py_analyze_schedule(b::Call& c) {
  auto r = sa::analyze_schedule(c.text(0));
  if (!r) throw b::value_error(std::move(r.error()));
  return b::str(*r);
}

PyObject* py_install_os_schedule(b::Call& c) {
  auto task = c.text(0), program = c.text(1), args = c.text(2);
  return waiting([=](const sa::Places& at) { return sa::install_os_schedule(at, task, program, args); });
}

PyObject* py_uninstall_os_schedule(b::Call& c) {
  auto label = c.text(0);
  return waiting([=](const sa::Places& at) { return sa::uninstall_os_schedule(at, label); });
}

PyObject* py_list_os_schedules(b::Call&) {
  return waiting([](const sa::Places& at) { return sa::list_os_schedules(at); });
}

PyObject* py_reconcile_os_schedules(b::Call&) {
  return waiting([](const sa::Places& at) { return sa::reconcile_os_schedules(at); });
}

PyObject* py_schedule_task(b::Call& c) {
  auto spec = c.text(0);
  return waiting([=](const sa::Places& at) { return sa::schedule_task(at, spec); });
}

PyObject* py_list_scheduled_tasks(b::Call&) {
  return waiting([](const sa::Places& at) { return sa::list_scheduled_tasks(at); });
}

PyObject* py_unschedule_task(b::Call& c) {
  auto id = c.text(0);
  return waiting([=](const sa::Places& at) { return sa::unschedule_task(at, id); });
}

PyObject* py_run_task(b::Call& c) {
  auto task = std::make_shared<Task>(parse_task(c.text(0)));
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(1), lane);
  auto exec = std::make_shared<gax_sched::Executor>(std::move(runner), services().clock, services().processes);
  auto home = b::without_gil([&] { return home_store_of(*task); });
  gax_async::CancellationToken stop;
  const std::uint32_t before = task->run_count;
  TaskExecution e = b::block(one_occurrence(exec, task), stop, lane);
  if (!home) throw b::runtime_error(history_not_stored(*task, e, home.error()));
  if (const auto& store = *home) {
    auto record = [store = *store, ran = *task, fresh = added_since(*task, before)](
                      const gax_async::CancellationToken& s) { return store_back(store, ran, fresh, s); };
    auto failure = interruptible(std::move(record));
    if (failure) throw b::runtime_error(std::move(*failure));
  }
  boost::json::object out;
  out["execution"] = gax_json::to_value(e);
  out["task"] = gax_sched::to_value(*task);
  std::string text;
  gax_json::Writer w(text);
  w.value(out);
  return b::str(text);
}

PyObject* py_run_task_loop(b::Call& c) {
  auto task = std::make_shared<Task>(parse_task(c.text(0)));
  std::optional<std::uint32_t> max_iterations;
  if (c.present(2)) max_iterations = c.u32(2);
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(1), lane);
  auto exec = std::make_shared<gax_sched::Executor>(std::move(runner), services().clock, services().processes);
  auto home = b::without_gil([&] { return home_store_of(*task); });
  gax_sched::Executor::OnOccurrence hook;
  auto store_failed = std::make_shared<std::atomic<bool>>(false);
  // Ctrl-C cancels the token: the loop ends at its next wait and KeyboardInterrupt is raised.
  gax_async::CancellationToken stop;
  if (!home) {
    // The stored copy could not be read: the first run says so and ends the loop.
    hook = [where = home.error(), before = task->run_count, store_failed](
               const Task& t, std::stop_token) -> std::optional<std::string> {
      auto fresh = added_since(t, before);
      if (fresh.empty()) return std::nullopt;
      store_failed->store(true);
      return history_not_stored(t, fresh.back(), where);
    };
  } else if (const auto& store = *home) {
    auto seen = std::make_shared<std::uint32_t>(task->run_count);
    hook = [store = *store, seen, stop, store_failed](const Task& t,
                                                      std::stop_token cancelled) -> std::optional<std::string> {
      auto fresh = added_since(t, *seen);
      *seen = t.run_count;
      // The store's lock wait ends on Ctrl-C (`stop`) or when the loop's wait for this hook is
      // cancelled.
      gax_async::CancellationToken either = stop.child_token();
      std::stop_callback forward(cancelled, [either] { either.cancel(); });
      auto failure = store_back(store, t, fresh, either);
      if (failure) store_failed->store(true);
      return failure;
    };
  }
  auto r = b::block(occurrence_loop(exec, task, stop, max_iterations, std::move(hook)), stop, lane);
  if (!r && store_failed->load()) throw b::runtime_error(std::move(r.error()));
  if (!r) throw b::value_error(std::move(r.error()));
  return b::str(gax_json::to_string(*r));
}

PyObject* py_ensure_dream_task(b::Call&) {
  const bool created = b::without_gil([] {
    auto store = gax_sched::TaskStore::open_default(*services().env);
    if (!store) {
      gax_base::logger(gax_base::log_target::sched_dream)->warn("failed to create dream task: {}", store.error());
      return false;
    }
    return gax_sched::ensure_dream_task(*store, services().clock->utc_now());
  });
  return b::boolean(created);
}

}  // namespace gax_runtime
